#include "firestore.h"

#include "followlist.h"
#include "grpcadapter.h"
#include "logging.h"
#include "values.h"

#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>
#include <algorithm>
#include <vector>

namespace mivo::cloud
{

namespace v1 = google::firestore::v1;
using namespace grpcadapter;

namespace
{

constexpr int unaryDeadlineSeconds = 60;
constexpr int listenTargetId = 1;
constexpr int errorsToEnd = 5;
constexpr int unauthenticated = 16;

std::string utf8(const QString& s)
{
    return s.toStdString();
}

template <typename Ids> bool containsTarget(const Ids& ids)
{
    return std::find(ids.begin(), ids.end(), listenTargetId) != ids.end();
}

// One Listen message, decoded off the event loop.
struct ListenEvent {
    enum Kind { Target, Change, Removal, Filter, Other } kind = Other;
    int targetChange = 0;       // TargetChange type
    bool concernsTarget = true; // TargetChange: no ids (all targets) or ours
    QByteArray resumeToken;
    CloudError cause;
    Document document;   // Change
    qint64 version = -1; // Change: update time in nanoseconds
    QString name;        // Removal
    int count = 0;       // Filter
};

ListenEvent decodeListen(const v1::ListenResponse& r)
{
    ListenEvent e;
    switch (r.response_type_case()) {
    case v1::ListenResponse::kTargetChange: {
        const auto& tc = r.target_change();
        e.kind = ListenEvent::Target;
        e.targetChange = tc.target_change_type();
        e.concernsTarget = tc.target_ids().empty() || containsTarget(tc.target_ids());
        e.resumeToken = QByteArray(tc.resume_token().data(), qsizetype(tc.resume_token().size()));
        if (tc.has_cause())
            e.cause =
                toError(grpc::Status(grpc::StatusCode(tc.cause().code()), tc.cause().message()));
        break;
    }
    case v1::ListenResponse::kDocumentChange: {
        const auto& dc = r.document_change();
        if (containsTarget(dc.target_ids())) {
            e.kind = ListenEvent::Change;
            e.document = decodeDocument(dc.document());
            if (dc.document().has_update_time())
                e.version = dc.document().update_time().seconds() * 1000000000LL +
                            dc.document().update_time().nanos();
        } else if (containsTarget(dc.removed_target_ids())) {
            e.kind = ListenEvent::Removal;
            e.name = QString::fromStdString(dc.document().name());
        }
        break;
    }
    case v1::ListenResponse::kDocumentDelete:
        e.kind = ListenEvent::Removal;
        e.name = QString::fromStdString(r.document_delete().document());
        break;
    case v1::ListenResponse::kDocumentRemove:
        e.kind = ListenEvent::Removal;
        e.name = QString::fromStdString(r.document_remove().document());
        break;
    case v1::ListenResponse::kFilter:
        e.kind = ListenEvent::Filter;
        e.count = r.filter().count();
        break;
    default:
        break;
    }
    return e;
}

} // namespace

/// One subscriber of a listen. Shared with its Subscription, so that a cancel holds at once,
/// also while the listen runs through a copy of its subscribers.
struct FollowSubscriber {
    FollowHandlers handlers;
    bool cancelled = false;
    bool started = false;     ///< has had its first list
    bool toldCurrent = false; ///< knows that the listen is current
};

/// The one listen of a collection path, shared by its subscribers.
class CollectionListen : public std::enable_shared_from_this<CollectionListen>
{
public:
    CollectionListen(Firestore& owner, QString path) : m_owner(&owner), m_path(std::move(path))
    {
        m_reopenTimer.setSingleShot(true);
        QObject::connect(&m_reopenTimer, &QTimer::timeout, &owner,
                         [this] { open(m_refreshFirst); });
        m_stallTimer.setSingleShot(true);
        QObject::connect(&m_stallTimer, &QTimer::timeout, &owner, [this] { stalled(); });
    }
    ~CollectionListen() { cancelCall(); }

    std::shared_ptr<FollowSubscriber> subscribe(FollowHandlers handlers)
    {
        auto subscriber = std::make_shared<FollowSubscriber>();
        subscriber->handlers = std::move(handlers);
        m_subscribers.push_back(subscriber);
        if (m_subscribers.size() == 1 && !m_running) {
            m_running = true;
            open(false);
        } else if (m_list.size() > 0 || m_current) {
            // A late joiner gets what is known so far, on a later turn like every event.
            QMetaObject::invokeMethod(
                m_owner,
                [weak = weak_from_this(), sub = std::weak_ptr(subscriber)] {
                    auto self = weak.lock();
                    auto subscriber = sub.lock();
                    if (self && subscriber)
                        self->catchUp(*subscriber);
                },
                Qt::QueuedConnection);
        }
        return subscriber;
    }

    void unsubscribe(const FollowSubscriber* subscriber)
    {
        std::erase_if(m_subscribers, [subscriber](const auto& s) { return s.get() == subscriber; });
        if (m_subscribers.empty())
            stop();
    }

    void stop()
    {
        if (!m_running)
            return;
        m_running = false;
        m_reopenTimer.stop();
        cancelCall();
        if (m_owner)
            m_owner->forgetListen(m_path, this);
    }

private:
    void cancelCall()
    {
        m_stallTimer.stop();
        ++m_generation; // whatever the old call still posts is ignored
        if (m_context)
            m_context->TryCancel();
        m_context.reset();
    }

    void open(bool refreshFirst)
    {
        if (!m_running || !m_owner)
            return;
        cancelCall();
        m_list.cancelResync(); // a new stream starts over from the resume token
        setCurrent(false);
        const quint64 generation = m_generation;
        auto weak = weak_from_this();
        auto withToken = [weak, generation](Result<QString> token) {
            auto self = weak.lock();
            if (!self || self->m_generation != generation || !self->m_running)
                return;
            if (!token)
                return self->failed(token.error());
            self->startCall(*token);
        };
        if (refreshFirst)
            m_owner->m_auth.refreshIdToken(m_owner, std::move(withToken));
        else
            m_owner->m_auth.idToken(m_owner, std::move(withToken));
    }

    void startCall(const QString& idToken)
    {
        const QString parentPath = m_path.section(u'/', 0, -2);
        const QString collectionId = m_path.section(u'/', -1);
        const QString root = m_owner->documentsRoot();

        v1::ListenRequest request;
        request.set_database(utf8(m_owner->m_database));
        v1::Target* target = request.mutable_add_target();
        target->set_target_id(listenTargetId);
        v1::Target::QueryTarget* query = target->mutable_query();
        query->set_parent(utf8(parentPath.isEmpty() ? root : root + u'/' + parentPath));
        query->mutable_structured_query()->add_from()->set_collection_id(utf8(collectionId));
        if (!m_resumeToken.isEmpty())
            target->set_resume_token(m_resumeToken.toStdString());
        else if (m_list.size() > 0)
            m_list.beginResync(); // without a token the whole result comes again

        qCDebug(lcCloud) << "listen" << m_path << "opening"
                         << (m_resumeToken.isEmpty() ? "afresh" : "with resume token");
        m_context = makeContext({utf8(idToken), utf8(m_owner->m_database)}, 0);
        const quint64 generation = m_generation;
        std::shared_ptr<Mailbox> mailbox = m_owner->m_mailbox;
        std::weak_ptr<CollectionListen> weak = weak_from_this();
        ListenHandlers handlers;
        handlers.onMessage = [mailbox, weak, generation](v1::ListenResponse& response) {
            mailbox->post([weak, generation, event = decodeListen(response)]() mutable {
                if (auto self = weak.lock(); self && self->m_generation == generation)
                    self->received(std::move(event));
            });
        };
        handlers.onDone = [mailbox, weak, generation](const grpc::Status& status) {
            mailbox->post([weak, generation, error = toError(status)] {
                if (auto self = weak.lock(); self && self->m_generation == generation)
                    self->ended(error);
            });
        };
        m_stallTimer.start(m_owner->m_stallTimeout);
        startListen(m_owner->m_calls, m_owner->channel(), m_context, std::move(request),
                    std::move(handlers));
    }

    void received(ListenEvent event)
    {
        // Any answer but the target's acknowledgement or removal shows a healthy stream.
        const bool healthy =
            event.kind != ListenEvent::Target || (event.targetChange != v1::TargetChange::ADD &&
                                                  event.targetChange != v1::TargetChange::REMOVE);
        if (healthy) {
            m_errors.clear();
            m_backoff.reset();
        }
        if (!m_current)
            m_stallTimer.start(m_owner->m_stallTimeout);
        switch (event.kind) {
        case ListenEvent::Target:
            if (!event.concernsTarget)
                break;
            qCDebug(lcCloud) << "listen" << m_path << "target change" << event.targetChange
                             << "with" << m_list.size() << "documents";
            // Resume tokens are kept only at consistent points: a stream resumed from the middle
            // of a resend would not send the rest again.
            switch (event.targetChange) {
            case v1::TargetChange::RESET:
                setCurrent(false);
                m_list.beginResync();
                break;
            case v1::TargetChange::CURRENT: {
                m_stallTimer.stop();
                keepResumeToken(event.resumeToken);
                FollowChange change;
                change.removed = m_list.endResync();
                change.appendedFrom = m_list.size();
                auto self = shared_from_this(); // a handler may cancel the last subscription
                if (!change.removed.isEmpty())
                    deliver(change);
                if (m_running)
                    setCurrent(true);
                break;
            }
            case v1::TargetChange::NO_CHANGE:
                if (!m_list.resyncing())
                    keepResumeToken(event.resumeToken);
                break;
            case v1::TargetChange::REMOVE:
                // The service dropped our target; its cause says why.
                if (event.cause.text.isEmpty())
                    event.cause = CloudError{QStringLiteral("CANCELLED: listen target removed"), 1};
                failed(event.cause);
                break;
            default:
                break;
            }
            break;
        case ListenEvent::Change:
            // The emulator answers every write by sending the whole result again (RESET, every
            // document, CURRENT); documents sent again unchanged make no event.
            {
                const QString name = event.document.name;
                const auto upsert = m_list.upsert(std::move(event.document), event.version);
                if (upsert == FollowList::Upsert::Unchanged)
                    break;
                FollowChange change;
                if (upsert == FollowList::Upsert::Appended) {
                    change.appendedFrom = m_list.size() - 1;
                } else {
                    change.appendedFrom = m_list.size();
                    change.replaced = {m_list.indexOf(name)};
                }
                deliver(change);
                break;
            }
        case ListenEvent::Removal:
            if (m_list.remove(event.name)) {
                FollowChange change;
                change.appendedFrom = m_list.size();
                change.removed = {event.name};
                deliver(change);
            }
            break;
        case ListenEvent::Filter:
            // Counts are only comparable once the target is current.
            if (m_current && !m_list.resyncing() && event.count != m_list.size()) {
                // Our view disagrees with the service's count: listen again without a resume
                // token, which drops what does not come back.
                qCDebug(lcCloud) << "listen" << m_path << "out of step, resyncing";
                m_resumeToken.clear();
                open(false);
            }
            break;
        case ListenEvent::Other:
            break;
        }
    }

    // A stream that has not caught up yet and stays silent is as good as broken (seen with the
    // emulator after a cut: the target is acknowledged, then nothing comes).
    void stalled()
    {
        qCDebug(lcCloud) << "listen" << m_path << "stopped answering before it caught up";
        const CloudError error{QStringLiteral("UNAVAILABLE: the listen stopped answering"), 14};
        m_owner->noteStatus(error.grpcStatus);
        failed(error);
    }

    void keepResumeToken(const QByteArray& token)
    {
        if (!token.isEmpty())
            m_resumeToken = token;
    }

    void ended(const CloudError& error)
    {
        m_context.reset();
        m_owner->noteStatus(error.grpcStatus);
        failed(error.grpcStatus == 0
                   ? CloudError{QStringLiteral("UNAVAILABLE: listen stream closed"), 14}
                   : error);
    }

    void failed(const CloudError& error)
    {
        cancelCall();
        m_errors.append(error);
        qCDebug(lcCloud) << "listen" << m_path << "error" << m_errors.size() << error.text;
        if (m_errors.size() >= errorsToEnd)
            return finish();
        auto self = shared_from_this(); // a handler may cancel the last subscription
        setCurrent(false);
        forEachSubscriber([&error](FollowSubscriber& s) {
            if (s.handlers.onInterrupted)
                s.handlers.onInterrupted(error);
        });
        if (!m_running)
            return;
        m_refreshFirst = error.grpcStatus == unauthenticated;
        if (m_errors.size() == 1) {
            m_backoff.setPolicy(m_owner->m_backoff);
            return open(m_refreshFirst);
        }
        const auto delay = m_backoff.next(QRandomGenerator::global()->generateDouble());
        m_reopenTimer.start(delay);
    }

    void finish()
    {
        auto self = shared_from_this();
        const QList<CloudError> errors = std::exchange(m_errors, {});
        const auto subscribers = std::exchange(m_subscribers, {});
        stop();
        // A handler may cancel another subscription: it is not called after that.
        for (const auto& s : subscribers) {
            for (const CloudError& e : errors)
                if (!s->cancelled && s->handlers.onError)
                    s->handlers.onError(e);
            if (!s->cancelled && s->handlers.onFinished)
                s->handlers.onFinished();
        }
    }

    // Runs `fn` for every subscriber that is not cancelled by the time its turn comes; handlers
    // may cancel any subscription, their own or the last one included.
    template <typename Fn> void forEachSubscriber(Fn fn)
    {
        auto self = shared_from_this();
        const auto subscribers = m_subscribers;
        for (const auto& s : subscribers)
            if (!s->cancelled)
                fn(*s);
    }

    void deliver(const FollowChange& change)
    {
        forEachSubscriber([this, &change](FollowSubscriber& s) {
            if (s.started)
                return dataTo(s, change);
            if (m_list.size() > 0)
                startFor(s);
        });
    }

    // A subscriber's first list: everything in it is new to it.
    void startFor(FollowSubscriber& s)
    {
        s.started = true;
        FollowChange change;
        change.restarted = true;
        dataTo(s, change);
    }

    void dataTo(FollowSubscriber& s, const FollowChange& change)
    {
        if (s.handlers.onData)
            s.handlers.onData(m_list.documents(), change);
    }

    // A late joiner's first turn: the list so far, then whether the listen is current.
    void catchUp(FollowSubscriber& s)
    {
        auto self = shared_from_this();
        if (s.cancelled)
            return;
        if (!s.started && m_list.size() > 0)
            startFor(s);
        if (!s.cancelled && m_current && !s.toldCurrent) {
            s.toldCurrent = true;
            if (s.handlers.onCurrent)
                s.handlers.onCurrent();
        }
    }

    void setCurrent(bool current)
    {
        m_current = current;
        if (!current) {
            for (const auto& s : m_subscribers)
                s->toldCurrent = false;
            return;
        }
        forEachSubscriber([this](FollowSubscriber& s) {
            if (!s.started && m_list.size() > 0)
                startFor(s);
            if (s.cancelled || s.toldCurrent || !m_current)
                return;
            s.toldCurrent = true;
            if (s.handlers.onCurrent)
                s.handlers.onCurrent();
        });
    }

    QPointer<Firestore> m_owner;
    QString m_path;
    std::vector<std::shared_ptr<FollowSubscriber>> m_subscribers;
    bool m_running = false;
    quint64 m_generation = 0;
    std::shared_ptr<grpc::ClientContext> m_context;
    FollowList m_list;
    QByteArray m_resumeToken;
    QList<CloudError> m_errors;
    Backoff m_backoff;
    bool m_refreshFirst = false;
    bool m_current = false; ///< the stream has caught up with the target
    QTimer m_reopenTimer;
    QTimer m_stallTimer;
};

namespace
{

class FollowSubscription final : public Subscription
{
public:
    FollowSubscription(std::weak_ptr<CollectionListen> listen,
                       std::shared_ptr<FollowSubscriber> subscriber)
        : m_listen(std::move(listen)), m_subscriber(std::move(subscriber))
    {
    }
    ~FollowSubscription() override { cancel(); }

    void cancel() override
    {
        if (!m_subscriber)
            return;
        m_subscriber->cancelled = true;
        if (auto listen = m_listen.lock())
            listen->unsubscribe(m_subscriber.get());
        m_listen.reset();
        m_subscriber.reset();
    }

private:
    std::weak_ptr<CollectionListen> m_listen;
    std::shared_ptr<FollowSubscriber> m_subscriber;
};

} // namespace

Firestore::Firestore(const QString& projectId, AuthClient& auth, QObject* parent)
    : QObject(parent), m_auth(auth),
      m_database(QStringLiteral("projects/%1/databases/(default)").arg(projectId)),
      m_mailbox(std::make_shared<Mailbox>(this)), m_calls(std::make_shared<Calls>())
{
    const QString emulator = qEnvironmentVariable("FIRESTORE_EMULATOR_HOST");
    m_tls = emulator.isEmpty();
    m_host = m_tls ? std::string("firestore.googleapis.com:443") : utf8(emulator);
    m_channel = std::make_shared<Channel>(m_host, m_tls);
}

Firestore::~Firestore()
{
    m_mailbox->close();
    const auto listens = std::move(m_listens);
    m_listens.clear();
    for (const auto& listen : listens)
        listen->stop();
    // The channels go only once no call holds one any more: see Calls.
    m_calls->cancelAll();
    if (!m_calls->waitIdle(std::chrono::seconds(10))) {
        qCWarning(lcCloud) << "calls still running at shutdown; keeping their connections";
        new std::shared_ptr<Channel>(std::move(m_channel)); // deliberately never freed
        for (auto& retired : m_retired)
            new std::shared_ptr<Channel>(std::move(retired));
    }
}

void Firestore::noteStatus(int grpcStatus)
{
    if (!breaksChannel(grpcStatus))
        return;
    qCDebug(lcCloud) << "rebuilding the connection after gRPC status" << grpcStatus;
    // The old channel is let go here, on the event loop, once its last call has ended.
    std::erase_if(m_retired, [](const auto& channel) { return channel.use_count() == 1; });
    m_retired.push_back(std::move(m_channel));
    m_channel = std::make_shared<Channel>(m_host, m_tls);
}

void Firestore::forgetListen(const QString& path, const CollectionListen* listen)
{
    const auto it = m_listens.constFind(path);
    if (it != m_listens.cend() && it->get() == listen)
        m_listens.erase(it);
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
};

void Firestore::list(const QString& collectionPath, int pageSize, QObject* context,
                     std::function<void(Result<DocumentList>)> done)
{
    auto job = std::make_shared<ListJob>();
    job->collectionPath = collectionPath;
    job->wanted = pageSize > 0 ? pageSize : defaultPageSize;
    job->guard = context ? context : this;
    job->done = std::move(done);
    nextPage(std::move(job));
}

void Firestore::nextPage(std::shared_ptr<ListJob> job)
{
    m_auth.idToken(this, [this, job](Result<QString> token) {
        if (!token)
            return finishList(job, token.error());
        const QString parentPath = job->collectionPath.section(u'/', 0, -2);
        v1::ListDocumentsRequest request;
        request.set_parent(
            utf8(parentPath.isEmpty() ? documentsRoot() : documentsRoot() + u'/' + parentPath));
        request.set_collection_id(utf8(job->collectionPath.section(u'/', -1)));
        request.set_page_size(job->wanted - int(job->docs.size()));
        request.set_page_token(job->pageToken);
        listDocuments(
            m_calls, m_channel, makeContext({utf8(*token), utf8(m_database)}, unaryDeadlineSeconds),
            std::move(request),
            [this, mailbox = m_mailbox, job](const grpc::Status& status,
                                             v1::ListDocumentsResponse& response) {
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
        auto finished = [this, guard, done = std::move(done)](Failure failure) {
            if (failure)
                noteStatus(failure->grpcStatus);
            if (guard)
                done(failure);
        };
        grpcadapter::deleteDocument(
            m_calls, m_channel, makeContext({utf8(*token), utf8(m_database)}, unaryDeadlineSeconds),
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
    std::shared_ptr<CollectionListen>& listen = m_listens[collectionPath];
    if (!listen)
        listen = std::make_shared<CollectionListen>(*this, collectionPath);
    std::shared_ptr<CollectionListen> keep = listen; // subscribe() may touch m_listens
    auto subscriber = keep->subscribe(std::move(handlers));
    return std::make_unique<FollowSubscription>(keep, std::move(subscriber));
}

} // namespace mivo::cloud
