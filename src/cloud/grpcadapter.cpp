/*
 * Runs Firestore's calls on gRPC's callback API. Each call is entered in Calls, keeps its channel,
 * context and messages alive itself, and leaves Calls as its last step, after letting go of
 * channel and context. Callbacks arrive on gRPC's threads; Mailbox is the way from there to the
 * event loop of a Qt object. That fixes the order of a shutdown: cancelAll() asks the calls to
 * end, waitIdle() waits until they have, and then the last channel may go.
 */
#include "grpcadapter.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>

namespace mivo::cloud::grpcadapter
{

void Mailbox::post(std::function<void()> fn)
{
    std::lock_guard lock(m_mutex);
    // Posting under the lock keeps close() from returning while a post to the receiver is under
    // way.
    if (m_receiver)
        QMetaObject::invokeMethod(m_receiver, std::move(fn), Qt::QueuedConnection);
}

void Mailbox::close()
{
    // Waits for a post under way on another thread; posts made after this are dropped without
    // being run. Calls queued earlier are still delivered unless the receiver is destroyed first,
    // when Qt discards them.
    std::lock_guard lock(m_mutex);
    m_receiver = nullptr;
}

namespace
{

std::string systemRootsPem()
{
    QByteArray pem;
#if QT_CONFIG(ssl)
    for (const QSslCertificate& cert : QSslConfiguration::systemCaCertificates())
        pem += cert.toPem();
#endif
    return pem.toStdString();
}

} // namespace

Channel::Channel(const std::string& host, bool tls, int maxReceiveBytes)
{
    std::shared_ptr<grpc::ChannelCredentials> credentials;
    if (tls) {
        grpc::SslCredentialsOptions options;
        options.pem_root_certs = systemRootsPem(); // empty: gRPC's own roots
        credentials = grpc::SslCredentials(options);
    } else {
        credentials = grpc::InsecureChannelCredentials();
    }
    grpc::ChannelArguments args;
    // A fresh channel must not share its connection with the one it replaces.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // Zero or less leaves gRPC's default limit of 4 MiB.
    if (maxReceiveBytes > 0)
        args.SetMaxReceiveMessageSize(maxReceiveBytes);
    if (tls) {
        // A listen that has caught up can stay quiet for a whole race; without pings a
        // connection that died silently would never be noticed and times would stop arriving.
        // The emulator's server refuses pings this frequent, so only the real service gets them.
        args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 30'000);
        // With a ping after 30 s of silence and 10 s for its answer, a dead connection is noticed
        // in about 40 s, and its calls end with a status.
        args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10'000);
        // Zero lifts gRPC's limit on pings sent with no data in between; under the default limit a
        // quiet listen would soon stop being checked.
        args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    }
    m_channel = grpc::CreateCustomChannel(host, credentials, args);
    m_stub = v1::Firestore::NewStub(m_channel);
}

std::shared_ptr<grpc::ClientContext> makeContext(const CallCredentials& credentials,
                                                 int deadlineSeconds)
{
    auto context = std::make_shared<grpc::ClientContext>();
    if (!credentials.bearer.empty())
        context->AddMetadata("authorization", "Bearer " + credentials.bearer);
    context->AddMetadata("google-cloud-resource-prefix", credentials.resourcePrefix);
    std::string params = "database=";
    // Only the slash is escaped: projects/p/databases/d gives
    // database=projects%2Fp%2Fdatabases%2Fd.
    for (char c : credentials.resourcePrefix)
        params += c == '/' ? std::string("%2F") : std::string(1, c);
    context->AddMetadata("x-goog-request-params", params);
    // The deadline is a point in time counted from here, not from the start of the call. Zero or
    // less sets none, as a stream meant to stay open needs.
    if (deadlineSeconds > 0)
        context->set_deadline(std::chrono::system_clock::now() +
                              std::chrono::seconds(deadlineSeconds));
    return context;
}

CloudError toError(const grpc::Status& status)
{
    // Indexed by gRPC's status number, so the order is fixed: 14 with the message "down" becomes
    // "UNAVAILABLE: down", 14 without one "UNAVAILABLE", and a number past 16 such as 20
    // "STATUS_20".
    static const char* const names[] = {"OK",
                                        "CANCELLED",
                                        "UNKNOWN",
                                        "INVALID_ARGUMENT",
                                        "DEADLINE_EXCEEDED",
                                        "NOT_FOUND",
                                        "ALREADY_EXISTS",
                                        "PERMISSION_DENIED",
                                        "RESOURCE_EXHAUSTED",
                                        "FAILED_PRECONDITION",
                                        "ABORTED",
                                        "OUT_OF_RANGE",
                                        "UNIMPLEMENTED",
                                        "INTERNAL",
                                        "UNAVAILABLE",
                                        "DATA_LOSS",
                                        "UNAUTHENTICATED"};
    const int code = int(status.error_code());
    const QString name = code >= 0 && code <= 16 ? QString::fromLatin1(names[code])
                                                 : QStringLiteral("STATUS_%1").arg(code);
    const QString message = QString::fromStdString(status.error_message());
    return CloudError{message.isEmpty() ? name : name + QStringLiteral(": ") + message, code, 0};
}

bool tooLargeToReceive(const grpc::Status& status)
{
    // gRPC's own refusal ("Received message larger than max (N vs. M)"); the service's quota
    // refusals carry the same code and are not this.
    return status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
           status.error_message().find("larger than max") != std::string::npos;
}

bool breaksChannel(int grpcStatus)
{
    // Refusals of the request itself, such as NOT_FOUND or PERMISSION_DENIED, fall to the default,
    // since a new connection would bring the same answer; so do CANCELLED and DEADLINE_EXCEEDED.
    switch (grpc::StatusCode(grpcStatus)) {
    case grpc::StatusCode::UNKNOWN:
    case grpc::StatusCode::UNIMPLEMENTED:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DATA_LOSS:
    case grpc::StatusCode::UNAUTHENTICATED:
        return true;
    default:
        return false;
    }
}

quint64 Calls::begin(const std::shared_ptr<grpc::ClientContext>& context)
{
    std::lock_guard lock(m_mutex);
    // Held weakly, so the entry does not prolong the context's life; the call itself owns it. Each
    // begin() needs its end(), or waitIdle() runs to its timeout.
    m_live.emplace(++m_next, context);
    return m_next;
}

void Calls::end(quint64 id)
{
    std::lock_guard lock(m_mutex);
    m_live.erase(id);
    if (m_live.empty())
        m_idle.notify_all();
}

// Only asks: the calls end later through their own callbacks, so waitIdle() comes after. A call
// begun after the list was copied is not cancelled.
void Calls::cancelAll()
{
    std::vector<std::shared_ptr<grpc::ClientContext>> contexts;
    {
        std::lock_guard lock(m_mutex);
        // A call that has let go of its context but not yet reached end() is still listed; lock()
        // may give null for it, and there is nothing left to cancel.
        for (const auto& [id, weak] : m_live)
            if (auto context = weak.lock())
                contexts.push_back(std::move(context));
    }
    // Outside the lock: a cancelled call may end at once and report it.
    for (const auto& context : contexts)
        context->TryCancel();
}

bool Calls::waitIdle(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    return m_idle.wait_for(lock, timeout, [this] { return m_live.empty(); });
}

namespace
{

// One unary call: keeps its request, answer, context and channel alive until gRPC is done with
// them, and lets the channel and the context go before the call is marked ended: whoever waits
// for the calls to end may then let go of the last channel, and nothing of a call must be left
// for gRPC's own thread to release after that.
template <typename Request, typename Response, typename Method, typename Done>
void unaryCall(std::shared_ptr<Calls> calls, std::shared_ptr<Channel> channel,
               std::shared_ptr<grpc::ClientContext> context, Request request, Method method,
               Done done)
{
    struct Call {
        std::shared_ptr<Channel> channel;
        std::shared_ptr<grpc::ClientContext> context;
        Request request;
        Response response;
    };
    // gRPC is given bare pointers into this object, so it needs a fixed address until the callback
    // has run; the callback's own share sees to that.
    auto call = std::make_shared<Call>(
        Call{std::move(channel), std::move(context), std::move(request), {}});
    // Entered before the call starts, since the callback may run on another thread before this
    // function returns and needs the id for end().
    const quint64 id = calls->begin(call->context);
    Channel& ch = *call->channel;
    (ch.stub().async()->*method)(call->context.get(), &call->request, &call->response,
                                 [call, calls, id, done = std::move(done)](grpc::Status status) {
                                     done(status, call->response);
                                     call->channel.reset();
                                     call->context.reset();
                                     calls->end(id);
                                 });
}

} // namespace

void listDocuments(std::shared_ptr<Calls> calls, std::shared_ptr<Channel> channel,
                   std::shared_ptr<grpc::ClientContext> context, v1::ListDocumentsRequest request,
                   std::function<void(const grpc::Status&, v1::ListDocumentsResponse&)> done)
{
    using Method = void (v1::Firestore::Stub::async::*)(
        grpc::ClientContext*, const v1::ListDocumentsRequest*, v1::ListDocumentsResponse*,
        std::function<void(grpc::Status)>);
    // The cast picks the overload that takes a callback; the stub has another of the same name
    // that takes a reactor.
    unaryCall<v1::ListDocumentsRequest, v1::ListDocumentsResponse>(
        std::move(calls), std::move(channel), std::move(context), std::move(request),
        static_cast<Method>(&v1::Firestore::Stub::async::ListDocuments), std::move(done));
}

void deleteDocument(std::shared_ptr<Calls> calls, std::shared_ptr<Channel> channel,
                    std::shared_ptr<grpc::ClientContext> context, v1::DeleteDocumentRequest request,
                    std::function<void(const grpc::Status&)> done)
{
    using Method = void (v1::Firestore::Stub::async::*)(
        grpc::ClientContext*, const v1::DeleteDocumentRequest*, google::protobuf::Empty*,
        std::function<void(grpc::Status)>);
    unaryCall<v1::DeleteDocumentRequest, google::protobuf::Empty>(
        std::move(calls), std::move(channel), std::move(context), std::move(request),
        static_cast<Method>(&v1::Firestore::Stub::async::DeleteDocument),
        [done = std::move(done)](const grpc::Status& status, google::protobuf::Empty&) {
            done(status);
        });
}

namespace
{

// Owns itself from start to OnDone.
class ListenReactor final : public grpc::ClientBidiReactor<v1::ListenRequest, v1::ListenResponse>
{
public:
    ListenReactor(std::shared_ptr<Calls> calls, std::shared_ptr<Channel> channel,
                  std::shared_ptr<grpc::ClientContext> context, v1::ListenRequest request,
                  ListenHandlers handlers)
        : m_calls(std::move(calls)), m_channel(std::move(channel)), m_context(std::move(context)),
          m_request(std::move(request)), m_handlers(std::move(handlers))
    {
    }

    void start()
    {
        m_id = m_calls->begin(m_context);
        m_channel->stub().async()->Listen(m_context.get(), this);
        // Reads and writes started before StartCall() wait for it. StartCall() stays the last
        // statement: after it, OnDone() may delete this object on another thread.
        StartWrite(&m_request);
        StartRead(&m_response);
        StartCall();
    }

    void OnReadDone(bool ok) override
    {
        if (!ok)
            return; // the call is ending; OnDone follows
        // The one m_response takes each message in turn. The next read starts after the handler
        // returns, so messages come in order and none is overwritten while in use; a handler must
        // not keep a reference to it.
        m_handlers.onMessage(m_response);
        m_response.Clear();
        StartRead(&m_response);
    }

    void OnDone(const grpc::Status& status) override
    {
        m_handlers.onDone(status);
        m_handlers = {};
        m_channel.reset();
        // Saved to locals because end() comes after the delete, which destroys the members; that
        // order has the reactor's hold on the context released before the call counts as ended.
        const std::shared_ptr<Calls> calls = std::move(m_calls);
        const quint64 id = m_id;
        delete this;
        calls->end(id);
    }

private:
    std::shared_ptr<Calls> m_calls;
    quint64 m_id = 0;
    std::shared_ptr<Channel> m_channel;
    std::shared_ptr<grpc::ClientContext> m_context;
    v1::ListenRequest m_request;
    v1::ListenResponse m_response;
    ListenHandlers m_handlers;
};

} // namespace

// Hands back no handle: a listen is stopped by cancelling its context, and onDone is the last the
// handlers hear, also then.
void startListen(std::shared_ptr<Calls> calls, std::shared_ptr<Channel> channel,
                 std::shared_ptr<grpc::ClientContext> context, v1::ListenRequest request,
                 ListenHandlers handlers)
{
    (new ListenReactor(std::move(calls), std::move(channel), std::move(context), std::move(request),
                       std::move(handlers)))
        ->start();
}

} // namespace mivo::cloud::grpcadapter
