/*
 * Plays the server side of a Firestore listen: a stream gets the initial records, a CURRENT mark
 * with a resume token, then live records and deletions until a write fails, the call is cancelled
 * or the server stops. Callers start the server, give its address to a client, and then raise a
 * counter or queue deletions. The stream handlers sleep on one condition variable and share the
 * counter, the queue, the stop flag and the push times under one mutex. Records and deletions are
 * both built from a number, so the two must form names alike.
 */
#include "listenserver.h"

#include "clock.h"

#include "google/firestore/v1/firestore.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>

namespace mivo::bench
{

namespace v1 = google::firestore::v1;

namespace
{

/// The records' messages, one made at a time in the same message: the service makes them on
/// another machine, so the stand-in changes only what differs from one record to the next (the
/// name, the values, the update time) rather than building each anew, and the benchmarks' two
/// cores go to the program.
class RecordMessage
{
public:
    // Keeps pointers to the parts of the message that change, so the message must not be cleared
    // or replaced while this object is in use.
    RecordMessage(std::string documentsPrefix, int targetId)
        : m_prefix(std::move(documentsPrefix)), m_nameSize(m_prefix.size())
    {
        auto* change = m_message.mutable_document_change();
        change->add_target_ids(targetId);
        v1::Document* doc = change->mutable_document();
        auto& fields = *doc->mutable_fields();
        m_bib = &fields["bib"];
        m_inSqn = &fields["inSqn"];
        m_time = &fields["time"];
        fields["chN"].set_integer_value(1);
        fields["msgCmd"].set_integer_value(0);
        doc->mutable_create_time()->set_seconds(1700000000);
        doc->mutable_update_time()->set_seconds(1700000000);
        m_doc = doc;
    }

    /// Record i: bib = inSqn = i, chN 1, time 360000000 + i, msgCmd 0.
    const v1::ListenResponse& at(int i)
    {
        // The result refers to the one shared message, so it must be written before the next
        // record is asked for. Cutting the name back to the prefix first keeps ids from piling up:
        // record 42 ends in "d0000042" with bib 42 and time 360000042.
        char id[16];
        const int size = std::snprintf(id, sizeof id, "d%07d", i);
        m_prefix.resize(m_nameSize);
        m_prefix.append(id, std::size_t(size));
        m_doc->set_name(m_prefix);
        m_bib->set_integer_value(i);
        m_inSqn->set_integer_value(i);
        m_time->set_integer_value(360000000 + i);
        // The remainder keeps nanos below one second, the limit of a protobuf timestamp.
        m_doc->mutable_update_time()->set_nanos(i % 1000000000);
        return m_message;
    }

private:
    v1::ListenResponse m_message;
    std::string m_prefix;
    std::size_t m_nameSize;
    v1::Document* m_doc = nullptr;
    v1::Value* m_bib = nullptr;
    v1::Value* m_inSqn = nullptr;
    v1::Value* m_time = nullptr;
};

// Must use the same format as RecordMessage::at, or a deletion would name a document that was
// never sent.
std::string documentId(int i)
{
    char id[16];
    std::snprintf(id, sizeof id, "d%07d", i);
    return id;
}

void fillDeletion(v1::ListenResponse& out, const std::string& documentsPrefix, int i, int targetId)
{
    out.Clear();
    auto* deletion = out.mutable_document_delete();
    deletion->set_document(documentsPrefix + documentId(i));
    deletion->add_removed_target_ids(targetId);
    deletion->mutable_read_time()->set_seconds(1700000002);
}

void fillTarget(v1::ListenResponse& out, v1::TargetChange::TargetChangeType type, int targetId,
                const std::string& resumeToken)
{
    out.Clear();
    auto* tc = out.mutable_target_change();
    tc->set_target_change_type(type);
    // A negative id leaves the target list empty, which in the Listen protocol means the change
    // applies to all targets.
    if (targetId >= 0)
        tc->add_target_ids(targetId);
    if (!resumeToken.empty()) {
        tc->set_resume_token(resumeToken);
        tc->mutable_read_time()->set_seconds(1700000001);
    }
}

} // namespace

class ListenServer::Service final : public v1::Firestore::Service
{
public:
    explicit Service(ListenServer& owner) : m_owner(owner) {}

    grpc::Status ListDocuments(grpc::ServerContext*, const v1::ListDocumentsRequest*,
                               v1::ListDocumentsResponse*) override
    {
        return grpc::Status::OK; // an empty first page: every record comes by the listen
    }

    grpc::Status
    Listen(grpc::ServerContext* context,
           grpc::ServerReaderWriter<v1::ListenResponse, v1::ListenRequest>* stream) override
    {
        v1::ListenRequest request;
        if (!stream->Read(&request) || !request.has_add_target())
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "expected a target");
        const int targetId = request.add_target().target_id();
        // fetch_add returns the count before this listen, so exactly one stream sees 0. Only that
        // stream records times, and a reconnect cannot overwrite them.
        const bool first = m_owner.m_listens.fetch_add(1) == 0;
        const std::string prefix = "projects/" + std::string(projectId) +
                                   "/databases/(default)/documents/" + m_owner.m_collectionPath +
                                   "/";

        v1::ListenResponse message;
        fillTarget(message, v1::TargetChange::ADD, targetId, {});
        if (!stream->Write(message))
            return grpc::Status::CANCELLED;
        if (first)
            m_owner.m_initialStart = nowNs();
        // The records of the first sync go out back to back, as the service sends them: gRPC
        // may put several in one frame. CURRENT, written without the hint, flushes them.
        const auto batched = grpc::WriteOptions().set_buffer_hint();
        RecordMessage records(prefix, targetId);
        for (int i = 0; i < m_owner.m_initial; ++i) {
            if (!stream->Write(records.at(i), batched))
                return grpc::Status::CANCELLED;
        }
        fillTarget(message, v1::TargetChange::CURRENT, targetId, "resume-current");
        if (!stream->Write(message))
            return grpc::Status::CANCELLED;
        if (first)
            m_owner.m_currentSent = nowNs();
        fillTarget(message, v1::TargetChange::NO_CHANGE, -1, "resume-current");
        if (!stream->Write(message))
            return grpc::Status::CANCELLED;

        // Counted per stream: a later listen starts at 0 again and sends the live records pushed
        // so far after the initial ones.
        int sent = 0;
        for (;;) {
            std::deque<int> deletions;
            {
                std::unique_lock lock(m_owner.m_mutex);
                // The 50 ms limit lets an idle stream reach the cancellation check below even when
                // nobody pushes anything.
                m_owner.m_wake.wait_for(lock, std::chrono::milliseconds(50), [&] {
                    return m_owner.m_stopping || m_owner.m_pushed > sent ||
                           !m_owner.m_deletions.empty();
                });
                if (m_owner.m_stopping)
                    return grpc::Status::CANCELLED;
                // Takes the whole queue at once, so the writes run without the lock and callers of
                // push() are not held up by the network. Whichever stream gets here first sends
                // these deletions.
                deletions.swap(m_owner.m_deletions);
            }
            // Deletions go out back to back, as the service sends a mass deletion.
            while (!deletions.empty()) {
                fillDeletion(message, prefix, deletions.front(), targetId);
                deletions.pop_front();
                // The last deletion goes without the buffer hint and flushes those before it: of
                // three, two may be held back and the third sends them all.
                if (!stream->Write(message, deletions.empty() ? grpc::WriteOptions() : batched))
                    return grpc::Status::CANCELLED;
            }
            {
                std::unique_lock lock(m_owner.m_mutex);
                // Also reached after a wake for deletions alone, when there is no live record to
                // send.
                if (m_owner.m_pushed == sent) {
                    lock.unlock();
                    if (context->IsCancelled())
                        return grpc::Status::CANCELLED;
                    continue;
                }
                // The size check keeps entry n belonging to live record n. The time is taken
                // before the write, so a delay measured from it includes the write itself.
                if (first && m_owner.m_pushTimes.size() == std::size_t(sent))
                    m_owner.m_pushTimes.push_back(nowNs());
            }
            // Live numbers follow the initial ones: with 1000 initial records, the third push
            // (sent = 2) is record 1002. One goes out per pass, so deletions queued meanwhile go
            // ahead of the remaining pushes.
            if (!stream->Write(records.at(m_owner.m_initial + sent)))
                return grpc::Status::CANCELLED;
            ++sent;
        }
    }

private:
    ListenServer& m_owner;
};

ListenServer::ListenServer(std::string collectionPath, int initial)
    : m_collectionPath(std::move(collectionPath)), m_initial(initial),
      m_service(std::make_unique<Service>(*this))
{
}

ListenServer::~ListenServer()
{
    stop();
}

bool ListenServer::start()
{
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose; gRPC stores the chosen port in m_port during BuildAndStart,
    // so host() is meaningful only after that.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &m_port);
    builder.RegisterService(m_service.get());
    m_server = builder.BuildAndStart();
    return m_server && m_port > 0;
}

void ListenServer::stop()
{
    if (!m_server)
        return;
    {
        // Set under the mutex so that a handler about to sleep cannot miss it. The handlers must
        // be told before Shutdown, which otherwise waits for their open streams until its
        // two-second deadline.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    m_server->Wait();
    // With the pointer empty, a second stop(), such as the destructor's, returns at once.
    m_server.reset();
}

std::string ListenServer::host() const
{
    return "127.0.0.1:" + std::to_string(m_port);
}

void ListenServer::push()
{
    {
        std::lock_guard lock(m_mutex);
        ++m_pushed;
    }
    m_wake.notify_all();
}

void ListenServer::pushDeletions(const std::vector<int>& numbers)
{
    {
        std::lock_guard lock(m_mutex);
        m_deletions.insert(m_deletions.end(), numbers.begin(), numbers.end());
    }
    m_wake.notify_all();
}

std::vector<std::int64_t> ListenServer::pushTimes() const
{
    // Copied under the lock, because a stream may be appending meanwhile.
    std::lock_guard lock(m_mutex);
    return m_pushTimes;
}

} // namespace mivo::bench
