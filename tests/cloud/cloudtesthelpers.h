#pragma once

// Small helpers shared by the cloud client's tests.

#include "result.h"
#include "tokenstore.h"

#include <scopedenv.h>

#include <QEventLoop>
#include <QObject>
#include <QTcpServer>
#include <QTimer>
#include <functional>
#include <optional>

namespace mivo::cloud::test
{

/// Runs `start(context, done)` and waits on the event loop until `done` has run or the time is
/// up. The context dies on return, so a late answer is dropped by the client.
template <typename T>
std::optional<T> await(const std::function<void(QObject*, std::function<void(T)>)>& start,
                       int timeoutMs = 60000)
{
    std::optional<T> out;
    QObject context;
    QEventLoop loop;
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    start(&context, [&](T value) {
        out = std::move(value);
        loop.quit();
    });
    if (!out)
        loop.exec();
    return out;
}

/// The error text of an outcome, empty on success (safe to use in a check's message).
template <typename T> QString errorOf(const Result<T>& result)
{
    return result.ok() ? QString() : result.error().text;
}
inline QString errorOf(const Failure& failure)
{
    return failure ? failure->text : QString();
}

/// A token store that remembers what the client did with it.
class RecordingStore final : public TokenStore
{
public:
    explicit RecordingStore(std::optional<AuthToken> initial = std::nullopt)
        : stored(std::move(initial))
    {
    }
    std::optional<AuthToken> read() const override
    {
        ++reads;
        return stored;
    }
    void write(const AuthToken& token) override
    {
        ++writes;
        stored = token;
    }
    void remove() override
    {
        ++removes;
        stored.reset();
    }

    std::optional<AuthToken> stored;
    mutable int reads = 0;
    int writes = 0;
    int removes = 0;
};

/// "127.0.0.1:PORT" of a loopback port that nothing listens on.
inline QString closedLoopbackHost()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    return QStringLiteral("127.0.0.1:%1").arg(port);
}

using testsupport::ScopedEnv;

} // namespace mivo::cloud::test
