/*
 * Serves ListDocuments, DeleteDocument and Listen over gRPC from a document store, with failures
 * that a test can order while streams are open. Calls are checked by admit(); a Listen then sends
 * its first result and stays in a loop that compares counters such as m_cuts, m_filters and
 * m_resets with the values it last saw, so one order can reach several streams. m_resetOwed passes
 * from one Listen to the next and, like the call log and the failure settings, is used under
 * m_mutex. Resume tokens join a store position to a serial, by which older tokens can be refused.
 */
#include "fakefirestore.h"

#include "faketoken.h"

#include "google/firestore/v1/firestore.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <thread>

namespace mivo::testsupport
{

namespace v1 = google::firestore::v1;

namespace
{

// A function, not a global: documentName() may be called during another file's static set-up.
std::string databaseName()
{
    return std::string("projects/") + FakeFirestore::projectId + "/databases/(default)";
}
// The wait that Listen hands to the store in each round before it looks again at shutdown,
// cancellation, token expiry and the ordered failures.
constexpr auto poll = std::chrono::milliseconds(20);

std::string metadata(const grpc::ServerContext& context, const char* key)
{
    const auto& all = context.client_metadata();
    const auto it = all.find(key);
    // gRPC's metadata values are not null-terminated, so the string is built from pointer and
    // size. A missing key gives an empty string, which fails the comparisons in admit().
    return it == all.end() ? std::string() : std::string(it->second.data(), it->second.size());
}

std::string resumeToken(std::int64_t sequence, std::int64_t serial)
{
    return "rt." + std::to_string(sequence) + "." + std::to_string(serial);
}

// The sequence number and serial a resume token was issued with; -1 when it is not ours.
std::pair<std::int64_t, std::int64_t> parseResumeToken(const std::string& token)
{
    // The search starts behind the prefix's own dot. In "rt.42.7" it finds index 5, which gives
    // sequence 42 and serial 7. An empty token finds nothing and yields -1.
    const std::size_t dot = token.find('.', 3);
    if (token.compare(0, 3, "rt.") != 0 || dot == std::string::npos)
        return {-1, -1};
    // std::stoll throws on text that is no number and on one out of range; both count as a foreign
    // token.
    try {
        return {std::stoll(token.substr(3, dot - 3)), std::stoll(token.substr(dot + 1))};
    } catch (...) {
        return {-1, -1};
    }
}

} // namespace

// gRPC's synchronous server runs these methods on its own threads, possibly several at once, and
// an open Listen occupies its thread until it returns.
class FakeFirestore::Service final : public v1::Firestore::Service
{
public:
    explicit Service(FakeFirestore& owner) : m_owner(owner) {}

    grpc::Status ListDocuments(grpc::ServerContext* context, const v1::ListDocumentsRequest* request,
                               v1::ListDocumentsResponse* response) override
    {
        // Counted before admission, so refused calls are included.
        ++m_owner.m_listCalls;
        if (const grpc::Status refused = admit(*context, request->parent(), nullptr);
            !refused.ok())
            return refused;
        const int limit = std::min(request->page_size() > 0 ? request->page_size() : 100,
                                   listPageLimit);
        // The page token is simply the offset of the next document as text; the empty token of a
        // first call reads as 0.
        const int offset = std::atoi(request->page_token().c_str());
        const std::string collection = request->parent() + "/" + request->collection_id();
        // Asks for one document more than fits, to learn whether another page follows. With a
        // limit of 100, 101 documents mean that the last is dropped and the token is "100" further
        // on; exactly 100 mean that there is no token and the listing ends.
        for (v1::Document& doc : m_owner.m_store.page(collection, offset, limit + 1))
            *response->add_documents() = std::move(doc);
        if (response->documents_size() > limit) {
            response->mutable_documents()->RemoveLast();
            response->set_next_page_token(std::to_string(offset + limit));
        }
        m_owner.m_documentsSent += response->documents_size();
        return grpc::Status::OK;
    }

    grpc::Status DeleteDocument(grpc::ServerContext* context,
                                const v1::DeleteDocumentRequest* request,
                                google::protobuf::Empty*) override
    {
        if (const grpc::Status refused = admit(*context, request->name(), nullptr); !refused.ok())
            return refused;
        // Deleting a document that does not exist is answered with OK as well.
        m_owner.m_store.remove(request->name());
        return grpc::Status::OK;
    }

    grpc::Status
    Listen(grpc::ServerContext* context,
           grpc::ServerReaderWriter<v1::ListenResponse, v1::ListenRequest>* stream) override
    {
        v1::ListenRequest request;
        // This is the only request read from the stream; later ones are not looked at, and a
        // client ends its listen by cancelling the call.
        if (!stream->Read(&request) || !request.has_add_target() ||
            !request.add_target().has_query())
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "expected a query target");
        const v1::Target& target = request.add_target();
        const auto& query = target.query();
        // The query has to name its collection in the first "from" entry.
        const std::string collection =
            query.parent() + "/" + query.structured_query().from(0).collection_id();

        ListenCall call;
        // Stays 0 when admit() refuses the database before it reads the bearer, and the call is
        // then logged with an invalid token.
        std::int64_t tokenExpiry = 0;
        grpc::Status refused = admit(*context, request.database(), &tokenExpiry);
        call.tokenValid = tokenExpiry > faketoken::nowMs();
        call.tokenExpiryMs = tokenExpiry;
        call.withToken = !target.resume_token().empty();
        std::int64_t from = 0;
        {
            std::lock_guard lock(m_owner.m_mutex);
            // Takes over the debt of a full resend, so that only one Listen pays it; a refused
            // call hands it back below.
            call.resetOwed = std::exchange(m_owner.m_resetOwed, false);
            // A call that admit() has refused does not use up one of the ordered failures.
            if (refused.ok() && m_owner.m_failListens > 0) {
                --m_owner.m_failListens;
                refused = grpc::Status(grpc::StatusCode(m_owner.m_failStatus),
                                       m_owner.m_failMessage);
            }
            const auto [sequence, serial] = parseResumeToken(target.resume_token());
            // If tokens up to serial 7 are refused, "rt.42.7" starts over from 0, while "rt.42.8"
            // resumes after sequence 42.
            call.resumed = sequence >= 0 && serial > m_owner.m_refusedSerials;
            if (call.resumed)
                from = sequence;
            else if (call.withToken)
                call.resetOwed = true; // refused: the whole result comes again
            call.refusedWith = refused.error_code();
            // Logged before the refusal returns, so listens() shows failed attempts too.
            m_owner.m_listens.push_back(call);
            if (!refused.ok()) {
                m_owner.m_resetOwed = call.resetOwed; // still owed to the next attempt
                return refused;
            }
        }

        const int targetId = target.target_id();
        // The counters are read before the first result is sent. An order given during that
        // sending still differs from these values and is carried out by the loop; one given
        // earlier is not.
        const int cuts = m_owner.m_cuts;
        const int filters = m_owner.m_filters;
        const int resets = m_owner.m_resets;
        v1::ListenResponse message;
        message.mutable_target_change()->set_target_change_type(v1::TargetChange::ADD);
        message.mutable_target_change()->add_target_ids(targetId);
        if (!stream->Write(message))
            return grpc::Status::CANCELLED;
        // The RESET tells the client to drop the documents it kept under the refused token, before
        // the whole result follows.
        if (call.withToken && !call.resumed && !write(stream, targetChange(v1::TargetChange::RESET,
                                                                          targetId)))
            return grpc::Status::CANCELLED;
        std::int64_t sent = 0;
        if (!catchUp(stream, collection, targetId, from, call.resetOwed, sent))
            return grpc::Status::CANCELLED;
        // CURRENT says that the result is complete, and the NO_CHANGE after it carries the resume
        // token and read time that go with it.
        if (!write(stream, targetChange(v1::TargetChange::CURRENT, targetId)) ||
            !write(stream, noChange(sent)))
            return grpc::Status::CANCELLED;

        auto lastNoChange = std::chrono::steady_clock::now();
        for (int seenFilters = filters, seenResets = resets;;) {
            m_owner.m_store.waitPast(sent, poll);
            if (m_owner.m_stopping || context->IsCancelled())
                return grpc::Status::CANCELLED;
            // A stream does not outlive its token. This comes before the cut, so an expired stream
            // ends as UNAUTHENTICATED even if a cut is waiting.
            if (faketoken::nowMs() >= tokenExpiry)
                return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                                    "Missing or invalid authentication.");
            if (m_owner.m_cuts != cuts) {
                // cutStreams() stores status and message before it raises the counter, so they are
                // already in place here.
                std::lock_guard lock(m_owner.m_mutex);
                return grpc::Status(grpc::StatusCode(m_owner.m_cutStatus), m_owner.m_cutMessage);
            }
            if (m_owner.m_filters != seenFilters) {
                seenFilters = m_owner.m_filters;
                message.Clear();
                auto* filter = message.mutable_filter();
                filter->set_target_id(targetId);
                // One more than the store holds: with 5 documents the filter says 6, which a
                // client holding exactly those 5 must take as a mismatch.
                filter->set_count(m_owner.m_store.count(collection) + 1);
                // All 64 bits are set, so each name tests as present whatever its hashes are. The
                // client cannot single out a document to drop and has to ask for everything again.
                filter->mutable_unchanged_names()->mutable_bits()->set_bitmap(std::string(8, '\xff'));
                filter->mutable_unchanged_names()->set_hash_count(7);
                {
                    std::lock_guard lock(m_owner.m_mutex);
                    // Set before the filter is written, because the client may open its next
                    // Listen as soon as it has read it.
                    m_owner.m_resetOwed = true;
                }
                if (!stream->Write(message))
                    return grpc::Status::CANCELLED;
                continue;
            }
            // Unlike a filter mismatch, a reset is settled on this same stream: RESET, the
            // collection from 0, counted as owed, then CURRENT and a new token.
            if (m_owner.m_resets != seenResets) {
                seenResets = m_owner.m_resets;
                if (!write(stream, targetChange(v1::TargetChange::RESET, targetId)) ||
                    !catchUp(stream, collection, targetId, 0, true, sent) ||
                    !write(stream, targetChange(v1::TargetChange::CURRENT, targetId)) ||
                    !write(stream, noChange(sent)))
                    return grpc::Status::CANCELLED;
                continue;
            }
            const auto now = std::chrono::steady_clock::now();
            // Changes go out in the same round, followed by a NO_CHANGE with a new token. An idle
            // stream sends that message only once m_noChangeMs has passed.
            if (m_owner.m_store.sequence() > sent) {
                if (!catchUp(stream, collection, targetId, sent, false, sent))
                    return grpc::Status::CANCELLED;
            } else if (now - lastNoChange < std::chrono::milliseconds(m_owner.m_noChangeMs)) {
                continue;
            }
            if (!write(stream, noChange(sent)))
                return grpc::Status::CANCELLED;
            lastNoChange = now;
        }
    }

private:
    // The checks the real service makes before it serves a call. `expiry` (Listen) gets the
    // bearer's expiry.
    grpc::Status admit(const grpc::ServerContext& context, const std::string& resource,
                       std::int64_t* expiry)
    {
        const std::string database = databaseName();
        // The routing header holds the database name with its slashes escaped, as in
        // "projects%2F", while the parentheses of "(default)" stay as they are.
        std::string params = "database=";
        for (char c : database)
            params += c == '/' ? std::string("%2F") : std::string(1, c);
        if (resource.compare(0, database.size(), database) != 0 ||
            metadata(context, "google-cloud-resource-prefix") != database ||
            metadata(context, "x-goog-request-params") != params)
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                "The request's database does not match its routing header.");
        const std::string bearer = metadata(context, "authorization");
        // A missing header or another scheme gives expiry 0, which the check below treats as long
        // expired.
        const std::int64_t tokenExpiry =
            bearer.compare(0, 7, "Bearer ") == 0 ? faketoken::expiryOf(bearer.substr(7)) : 0;
        // Handed out before the expiry check, so that Listen can log the expiry of a refused token
        // too.
        if (expiry)
            *expiry = tokenExpiry;
        if (tokenExpiry <= faketoken::nowMs())
            return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                                "Missing or invalid authentication.");
        // Comes after authentication, so a bad token is reported as such even while the quota is
        // exhausted.
        if (m_owner.m_quotaExhausted)
            return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Quota exceeded.");
        return grpc::Status::OK;
    }

    using Stream = grpc::ServerReaderWriter<v1::ListenResponse, v1::ListenRequest>;

    static bool write(Stream* stream, const v1::ListenResponse& message)
    {
        return stream->Write(message);
    }

    static v1::ListenResponse targetChange(v1::TargetChange::TargetChangeType type, int targetId)
    {
        v1::ListenResponse out;
        out.mutable_target_change()->set_target_change_type(type);
        out.mutable_target_change()->add_target_ids(targetId);
        return out;
    }

    // Names no target, which in the Listen protocol addresses all of them. Each message gets a new
    // serial, even at an unchanged sequence. The read time follows the sequence, so 42 gives
    // 1700000042 and it does not go back while the sequence grows.
    v1::ListenResponse noChange(std::int64_t sequence)
    {
        v1::ListenResponse out;
        auto* change = out.mutable_target_change();
        change->set_target_change_type(v1::TargetChange::NO_CHANGE);
        change->set_resume_token(resumeToken(sequence, ++m_owner.m_tokenSerial));
        change->mutable_read_time()->set_seconds(1700000000 + sequence);
        return out;
    }

    // Sends what changed since `from` and moves `sent` to where that answer is complete.
    bool catchUp(Stream* stream, const std::string& collection, int targetId, std::int64_t from,
                 bool owed, std::int64_t& sent)
    {
        FakeStore::Changes changes = m_owner.m_store.since(collection, from);
        v1::ListenResponse message;
        // The hint lets gRPC hold these messages back and send them together; the callers' next
        // write, which has no hint, pushes them out.
        const auto batched = grpc::WriteOptions().set_buffer_hint();
        for (v1::Document& doc : changes.documents) {
            message.Clear();
            message.mutable_document_change()->add_target_ids(targetId);
            *message.mutable_document_change()->mutable_document() = std::move(doc);
            if (!stream->Write(message, batched))
                return false;
            ++m_owner.m_documentsSent;
            // Counts separately the documents sent only because a full resend was due, whether
            // after a refused token, a filter mismatch or a reset.
            if (owed)
                ++m_owner.m_documentsOwed;
        }
        for (const std::string& name : changes.deleted) {
            message.Clear();
            message.mutable_document_delete()->set_document(name);
            message.mutable_document_delete()->add_removed_target_ids(targetId);
            if (!stream->Write(message, batched))
                return false;
        }
        // Moves on only after all writes went through. It is the position of this answer, not of
        // the store now, so later changes are picked up in the next round.
        sent = changes.upTo;
        return true;
    }

    FakeFirestore& m_owner;
};

FakeFirestore::FakeFirestore() : m_service(std::make_unique<Service>(*this)) {}

FakeFirestore::~FakeFirestore()
{
    stop();
}

bool FakeFirestore::start()
{
    grpc::ServerBuilder builder;
    // Port 0 asks for a free port, which gRPC writes to m_port while building the server; host()
    // is of use only after that.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &m_port);
    builder.RegisterService(m_service.get());
    m_server = builder.BuildAndStart();
    return m_server && m_port > 0;
}

void FakeFirestore::stop()
{
    // Makes a second stop harmless, such as the destructor's after an explicit one.
    if (!m_server)
        return;
    // Raised before the shutdown so that open Listen loops end by themselves in their next round.
    // Calls still running after 2 seconds are cancelled, and Wait() returns once the handlers are
    // done.
    m_stopping = true;
    m_server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    m_server->Wait();
    m_server.reset();
}

std::string FakeFirestore::host() const
{
    return "127.0.0.1:" + std::to_string(m_port);
}

std::string FakeFirestore::documentName(const std::string& path)
{
    return databaseName() + "/documents/" + path;
}

void FakeFirestore::cutStreams(int grpcStatus, const std::string& message)
{
    {
        std::lock_guard lock(m_mutex);
        m_cutStatus = grpcStatus;
        m_cutMessage = message;
    }
    // Raised last: a stream that sees the new count then finds the matching status and message.
    ++m_cuts;
}

void FakeFirestore::sendExistenceFilterMismatch()
{
    // Streams compare only whether the count has changed, so two calls within one round produce a
    // single filter.
    ++m_filters;
}

void FakeFirestore::sendReset()
{
    ++m_resets;
}

void FakeFirestore::refuseResumeTokens()
{
    std::lock_guard lock(m_mutex);
    // Covers the tokens issued so far; the next one has a higher serial and is accepted again.
    m_refusedSerials = m_tokenSerial;
}

void FakeFirestore::failListens(int count, int grpcStatus, const std::string& message)
{
    std::lock_guard lock(m_mutex);
    // Replaces what is left of an earlier order instead of adding to it.
    m_failListens = count;
    m_failStatus = grpcStatus;
    m_failMessage = message;
}

std::vector<FakeFirestore::ListenCall> FakeFirestore::listens() const
{
    // Returns a copy made under the lock, since Listen calls append to the log from gRPC's
    // threads.
    std::lock_guard lock(m_mutex);
    return m_listens;
}

} // namespace mivo::testsupport
