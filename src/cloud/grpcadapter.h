#pragma once

// The thin layer between gRPC's own threads and the Qt event loop. Everything here that gRPC
// threads touch is guarded inside this layer; the rest of the cloud client sees only queued calls.

#include "result.h"

#include "google/firestore/v1/firestore.grpc.pb.h"

#include <QObject>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace mivo::cloud::grpcadapter
{

namespace v1 = google::firestore::v1;

/// Hands work from gRPC threads to one receiver's event loop; after close() it drops it.
class Mailbox
{
public:
    explicit Mailbox(QObject* receiver) : m_receiver(receiver) {}
    /// Any thread.
    void post(std::function<void()> fn);
    /// The receiver's thread, before the receiver goes away.
    void close();

private:
    std::mutex m_mutex;
    QObject* m_receiver;
};

/// One channel to the service and its stub. Replaced as a whole when the connection is rebuilt;
/// calls in flight keep the old one alive until they end.
class Channel
{
public:
    /// Plaintext to `host` when `tls` is false (the emulator), else TLS with the system's roots.
    /// Messages up to `maxReceiveBytes` are taken; -1 keeps gRPC's own limit of 4 MiB.
    Channel(const std::string& host, bool tls, int maxReceiveBytes = -1);
    v1::Firestore::Stub& stub() { return *m_stub; }

private:
    std::shared_ptr<grpc::Channel> m_channel;
    std::unique_ptr<v1::Firestore::Stub> m_stub;
};

/// The calls in flight of one owner, so that it can cancel them and wait for their end before
/// it lets go of its channels. gRPC must not drop the last reference to a channel on one of its
/// own callback threads (that thread would have to join itself); every call gives its channel
/// back before it reports its end here, so the owner, on the event loop, drops the last one.
class Calls
{
public:
    quint64 begin(const std::shared_ptr<grpc::ClientContext>& context);
    void end(quint64 id);
    /// Asks every call in flight to stop.
    void cancelAll();
    /// Waits until no call is in flight; false when the time ran out first.
    bool waitIdle(std::chrono::milliseconds timeout);

private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::map<quint64, std::weak_ptr<grpc::ClientContext>> m_live;
    quint64 m_next = 0;
};

/// The request metadata every call carries.
struct CallCredentials {
    std::string bearer;         ///< id token
    std::string resourcePrefix; ///< projects/P/databases/(default)
};
std::shared_ptr<grpc::ClientContext> makeContext(const CallCredentials& credentials,
                                                 int deadlineSeconds);

/// "PERMISSION_DENIED: <message>" with the status code.
CloudError toError(const grpc::Status& status);
/// Statuses after which the connection is rebuilt.
bool breaksChannel(int grpcStatus);
/// True when the call failed because an answer was larger than the channel takes.
bool tooLargeToReceive(const grpc::Status& status);

/// Unary calls. `done` runs on a gRPC thread: it decodes and posts its result itself.
void listDocuments(std::shared_ptr<Calls> calls, std::shared_ptr<Channel> channel,
                   std::shared_ptr<grpc::ClientContext> context, v1::ListDocumentsRequest request,
                   std::function<void(const grpc::Status&, v1::ListDocumentsResponse&)> done);
void deleteDocument(std::shared_ptr<Calls> calls, std::shared_ptr<Channel> channel,
                    std::shared_ptr<grpc::ClientContext> context, v1::DeleteDocumentRequest request,
                    std::function<void(const grpc::Status&)> done);

/// A Listen stream that sends one request and then reads until the call ends. The handlers run
/// on gRPC threads, one at a time and in order; onDone comes last. Cancel it through the context.
struct ListenHandlers {
    std::function<void(v1::ListenResponse&)> onMessage;
    std::function<void(const grpc::Status&)> onDone;
};
void startListen(std::shared_ptr<Calls> calls, std::shared_ptr<Channel> channel,
                 std::shared_ptr<grpc::ClientContext> context, v1::ListenRequest request,
                 ListenHandlers handlers);

} // namespace mivo::cloud::grpcadapter
