/*
 * Lists and deletes documents with single gRPC calls and keeps one shared listen per followed
 * collection. A list or delete first gets an ID token from the AuthClient, then calls over the
 * channel that channel() makes on demand; its callback hands the outcome to the mailbox, whose
 * posted steps do the work on this object. A status that breaks the connection retires the
 * channel, so the next call builds a new one while running calls keep theirs. The position of a
 * forgotten listen is kept by path for the next one.
 */
#include "firestore.h"

#include "collectionlisten.h"
#include "grpcadapter.h"
#include "logging.h"
#include "values.h"

#include <QPointer>
#include <algorithm>
#include <thread>

namespace mivo::cloud
{

namespace v1 = google::firestore::v1;
using namespace grpcadapter;

namespace
{

constexpr int unaryDeadlineSeconds = 60;

std::string utf8(const QString& s)
{
    return s.toStdString();
}

} // namespace

Firestore::Firestore(const QString& projectId, AuthClient& auth, QObject* parent)
    : QObject(parent), m_auth(auth),
      m_database(QStringLiteral("projects/%1/databases/(default)").arg(projectId)),
      m_mailbox(std::make_shared<Mailbox>(this)), m_calls(std::make_shared<Calls>())
{
    const QString emulator = qEnvironmentVariable("FIRESTORE_EMULATOR_HOST");
    m_tls = emulator.isEmpty();
    m_host = m_tls ? std::string("firestore.googleapis.com:443") : utf8(emulator);
}

// Made at first use, and again after setMaxReceiveBytes() or noteStatus() has moved m_channel
// away, which leaves it null.
std::shared_ptr<Channel> Firestore::channel()
{
    if (!m_channel)
        m_channel = std::make_shared<Channel>(m_host, m_tls, m_maxReceiveBytes);
    return m_channel;
}

// The limit is given to a channel when it is made, so the current one is retired rather than
// changed. It stays in m_retired because calls may still be using it.
void Firestore::setMaxReceiveBytes(int bytes)
{
    m_maxReceiveBytes = bytes;
    if (m_channel)
        m_retired.push_back(std::move(m_channel));
}

Firestore::~Firestore()
{
    // Posted steps capture a bare this, so the mailbox is closed before anything they use is taken
    // apart.
    m_mailbox->close();
    // Moved out first: a forgetListen() made from within stop() then finds no entry and cannot
    // alter the container being walked.
    const auto listens = std::move(m_listens);
    m_listens.clear();
    for (const auto& listen : listens)
        listen->stop();
    // The channels go only once no call holds one any more: see Calls.
    m_calls->cancelAll();
    if (m_calls->waitIdle(std::chrono::seconds(10))) {
        // A call is marked ended from within its last callback; gRPC's thread finishes its own
        // bookkeeping of the call just after. Letting the last channel go meanwhile shuts its
        // completion queue down under that thread (seen as an abort at exit).
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else {
        qCWarning(lcCloud) << "calls still running at shutdown; keeping their connections";
        if (m_channel)
            new std::shared_ptr<Channel>(std::move(m_channel)); // deliberately never freed
        for (auto& retired : m_retired)
            new std::shared_ptr<Channel>(std::move(retired));
    }
}

// A use count of 1 means that only m_retired still holds the channel. The sweep runs before the
// current channel is added, so one retired now is let go at a later breaking status at the
// earliest.
void Firestore::noteStatus(int grpcStatus)
{
    if (!breaksChannel(grpcStatus))
        return;
    qCDebug(lcCloud) << "rebuilding the connection after gRPC status" << grpcStatus;
    // The old channel is let go here, on the event loop, once its last call has ended.
    std::erase_if(m_retired, [](const auto& channel) { return channel.use_count() == 1; });
    if (m_channel)
        m_retired.push_back(std::move(m_channel));
}

void Firestore::forgetListen(const QString& path, const CollectionListen* listen,
                             const ListenState& position)
{
    // The pointer check keeps a newer listen in place when an older one for the same path reports
    // its end.
    const auto it = m_listens.constFind(path);
    if (it == m_listens.cend() || it->get() != listen)
        return;
    m_listens.erase(it);
    // Room is made only for a path not yet kept, since replacing adds no entry. The one dropped is
    // first in the container's order, not the oldest.
    if (!m_positions.contains(path) && m_positions.size() >= keptPositions)
        m_positions.erase(m_positions.begin());
    m_positions.insert(path, position);
    m_positions[path].forgetFailures();
}

// The service may answer a page with fewer documents than asked for (the emulator stops at 150)
// and a token for the rest; those pages are fetched too until the caller's page size is reached.
struct Firestore::ListJob {
    QString collectionPath;
    int wanted = 0;
    QPointer<QObject> guard;
    std::function<void(Result<DocumentList>)> done;
    DocumentList docs;
    std::string pageToken;
    int pageLimit = 0; ///< documents asked for at most per request: halved after a refusal
};

void Firestore::list(const QString& collectionPath, int pageSize, QObject* context,
                     std::function<void(Result<DocumentList>)> done)
{
    auto job = std::make_shared<ListJob>();
    job->collectionPath = collectionPath;
    // Zero or a negative size means the default. wanted counts the whole list, pageLimit a single
    // request.
    job->wanted = pageSize > 0 ? pageSize : defaultPageSize;
    job->pageLimit = job->wanted;
    job->guard = context ? context : this;
    job->done = std::move(done);
    nextPage(std::move(job));
}

void Firestore::nextPage(std::shared_ptr<ListJob> job)
{
    // A token is asked for at each page, so a long list can outlast a single token.
    m_auth.idToken(this, [this, job](Result<QString> token) {
        if (!token)
            return finishList(job, token.error());
        // "a/b/c" gives the parent "a/b" and the collection id "c"; a top-level "users" gives an
        // empty parent, hence the documents root alone.
        const QString parentPath = job->collectionPath.section(u'/', 0, -2);
        v1::ListDocumentsRequest request;
        request.set_parent(
            utf8(parentPath.isEmpty() ? documentsRoot() : documentsRoot() + u'/' + parentPath));
        request.set_collection_id(utf8(job->collectionPath.section(u'/', -1)));
        // With 300 wanted and 150 received, 150 are asked for next, or fewer under a lowered
        // limit. It is at least 1, as another page is requested only while documents are lacking.
        const int asked = std::min(job->pageLimit, job->wanted - int(job->docs.size()));
        request.set_page_size(asked);
        request.set_page_token(job->pageToken);
        listDocuments(
            m_calls, channel(), makeContext({utf8(*token), utf8(m_database)}, unaryDeadlineSeconds),
            std::move(request),
            [this, mailbox = m_mailbox, job, asked](const grpc::Status& status,
                                                    v1::ListDocumentsResponse& response) {
                // The page token is unchanged, so the same page is asked for again at half the
                // size: 300, 150, 75 and so on down to 1, where the refusal is reported as an
                // error. The lower limit holds for later pages too.
                if (tooLargeToReceive(status) && asked > 1) {
                    mailbox->post([this, job, asked] {
                        job->pageLimit = asked / 2;
                        qCDebug(lcCloud) << "a page of" << asked << "documents of"
                                         << job->collectionPath << "is too large; asking for"
                                         << job->pageLimit;
                        if (job->guard)
                            nextPage(job);
                    });
                    return;
                }
                if (!status.ok()) {
                    mailbox->post([this, job, error = toError(status)] {
                        noteStatus(error.grpcStatus);
                        finishList(job, error);
                    });
                    return;
                }
                DocumentList docs;
                docs.reserve(response.documents_size());
                for (const v1::Document& d : response.documents())
                    docs.append(decodeDocument(d));
                mailbox->post([this, job, docs = std::move(docs),
                               next = std::move(*response.mutable_next_page_token())]() mutable {
                    // Read before docs is moved from. An empty page ends the list even if it has a
                    // token, so tokens without documents cannot cause endless requests.
                    const bool gotAny = !docs.isEmpty();
                    job->docs.append(std::move(docs));
                    job->pageToken = std::move(next);
                    if (job->guard && gotAny && !job->pageToken.empty() &&
                        job->docs.size() < job->wanted)
                        return nextPage(job);
                    finishList(job, {});
                });
            });
    });
}

// An error discards the pages already received: the caller gets either the error or the documents.
void Firestore::finishList(const std::shared_ptr<ListJob>& job, std::optional<CloudError> error)
{
    if (!job->guard)
        return;
    if (error)
        job->done(std::move(*error));
    else
        job->done(std::move(job->docs));
}

void Firestore::deleteDocument(const QString& documentName, QObject* context,
                               std::function<void(Failure)> done)
{
    QPointer<QObject> guard(context ? context : this);
    // Takes a full resource name or a path below the documents root: "users/abc" gets the root put
    // in front.
    const QString name = documentName.startsWith(QStringLiteral("projects/"))
                             ? documentName
                             : documentsRoot() + u'/' + documentName;
    m_auth.idToken(this, [this, guard, name,
                          done = std::move(done)](Result<QString> token) mutable {
        if (!token) {
            if (guard)
                done(token.error());
            return;
        }
        v1::DeleteDocumentRequest request;
        request.set_name(utf8(name));
        // The status is noted even when the caller is gone, since other calls share the
        // connection; the guard only withholds done.
        auto finished = [this, guard, done = std::move(done)](Failure failure) {
            if (failure)
                noteStatus(failure->grpcStatus);
            if (guard)
                done(failure);
        };
        grpcadapter::deleteDocument(
            m_calls, channel(), makeContext({utf8(*token), utf8(m_database)}, unaryDeadlineSeconds),
            std::move(request),
            [mailbox = m_mailbox,
             finished = std::move(finished)](const grpc::Status& status) mutable {
                Failure failure;
                if (!status.ok())
                    failure = toError(status);
                mailbox->post(
                    [finished = std::move(finished), failure]() mutable { finished(failure); });
            });
    });
}

std::unique_ptr<Subscription> Firestore::follow(const QString& collectionPath,
                                                FollowHandlers handlers)
{
    // A new path enters a null pointer, filled in just below, so followers of one path share a
    // listen. take() moves the kept position into it, or a default one when none is kept.
    std::shared_ptr<CollectionListen>& listen = m_listens[collectionPath];
    if (!listen)
        listen = std::make_shared<CollectionListen>(*this, collectionPath,
                                                    m_positions.take(collectionPath));
    const std::shared_ptr<CollectionListen> keep = listen; // subscribe() may touch m_listens
    return keep->subscribe(std::move(handlers));
}

} // namespace mivo::cloud
