// A relay process of its own for the crash test: signs in to the local cloud, relays one session
// with its journal, and says on its standard output what it does:
//   "continue N"  (with --answer continue: the journal says clients had N records)
//   "no journal"  (with --answer continue and no usable journal; it then exits)
//   "listening P" (the relay server is up on port P)
// The operator's e-mail and password come in MIVO_RELAYHOST_EMAIL and MIVO_RELAYHOST_PASSWORD.

#include <localcloud.h>

#include <firebaseauth.h>
#include <firestore.h>
#include <sessionrelay.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>

using namespace mivo;

namespace
{

void say(const QString& text)
{
    std::fputs(qPrintable(text + u'\n'), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption collection(QStringLiteral("collection"), QString(), QStringLiteral("path"));
    const QCommandLineOption journalDir(QStringLiteral("journal"), QString(), QStringLiteral("dir"));
    const QCommandLineOption account(QStringLiteral("account"), QString(), QStringLiteral("uid"));
    const QCommandLineOption session(QStringLiteral("session"), QString(), QStringLiteral("n"));
    const QCommandLineOption answer(QStringLiteral("answer"), QString(), QStringLiteral("yes|continue"));
    parser.addOptions({collection, journalDir, account, session, answer});
    parser.process(app);

    cloud::MemoryTokenStore store;
    cloud::FirebaseAuth auth(QString::fromLatin1(testsupport::LocalCloud::apiKey), store);
    cloud::Firestore database(QString::fromLatin1(testsupport::LocalCloud::projectId), auth);
    // The emulator at times stops answering a listen under a stream of writes: quick to notice.
    database.setBackoff({std::chrono::milliseconds(100), 1.5, std::chrono::milliseconds(1000), 0});
    database.setStallTimeout(std::chrono::seconds(5));
    relay::RelaySettings settings;
    settings.port = 0;
    settings.retry = {std::chrono::milliseconds(200), 1.5, std::chrono::milliseconds(2000), 0.5};
    relay::SessionRelay relay(database, parser.value(collection), settings);
    relay.setJournalPlace({parser.value(journalDir), parser.value(account),
                           parser.value(session).toLongLong()});

    const bool continuing = parser.value(answer) == QLatin1String("continue");
    auth.signIn(qEnvironmentVariable("MIVO_RELAYHOST_EMAIL"),
                qEnvironmentVariable("MIVO_RELAYHOST_PASSWORD"), &app, [&](cloud::Failure failure) {
                    if (failure) {
                        say(QStringLiteral("sign-in failed: ") + failure->text);
                        app.exit(2);
                        return;
                    }
                    relay.startFeed();
                    if (continuing) {
                        const auto had = relay.handedOnBefore();
                        if (!had) {
                            say(QStringLiteral("no journal"));
                            app.exit(3);
                            return;
                        }
                        say(QStringLiteral("continue %1").arg(had->lines));
                    }
                    using Answer = relay::SessionRelay::StartAnswer;
                    if (const auto failed =
                            relay.startServer(continuing ? Answer::Continue : Answer::ResendOld)) {
                        say(QStringLiteral("cannot listen: ") + *failed);
                        app.exit(4);
                        return;
                    }
                    say(QStringLiteral("listening %1").arg(relay.server().port()));
                });
    return app.exec();
}
