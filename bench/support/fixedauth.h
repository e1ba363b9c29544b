#pragma once

// An AuthClient that is always signed in with one fixed token, for the benchmarks that talk to
// the in-process ListenServer (which checks no token).

#include <cloudclient.h>

#include <QMetaObject>
#include <QPointer>

namespace mivo::bench
{

class FixedAuth final : public cloud::AuthClient
{
public:
    bool isSignedIn() const override { return true; }
    void signIn(const QString&, const QString&, QObject* context,
                std::function<void(cloud::Failure)> done) override
    {
        later(context, [done = std::move(done)] { done({}); });
    }
    void fetchUser(QObject* context,
                   std::function<void(cloud::Result<cloud::UserRecord>)> done) override
    {
        later(context, [done = std::move(done)] {
            done(cloud::UserRecord{QStringLiteral("u"), QStringLiteral("bench@mivo.test")});
        });
    }
    void signOut() override {}
    void idToken(QObject* context, std::function<void(cloud::Result<QString>)> done) override
    {
        later(context, [done = std::move(done)] { done(QStringLiteral("owner")); });
    }

private:
    static void later(QObject* context, std::function<void()> fn)
    {
        QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
    }
};

} // namespace mivo::bench
