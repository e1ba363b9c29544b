// A relay process of its own for the crash test: signs in to the local cloud, relays one session
// with its journal, and says on its standard output what it does:
//   "continue N M" (with --answer continue: the Start question would say clients had N records,
//                  and M more were passed over)
//   "no journal"   (with --answer continue and no usable journal; it then exits)
//   "listening P"  (the relay server is up on port P)
//   "live N"       (the feed follows the session live, N records taken)
//   "resent P"     (with --resend-from P: "Resend from here" on session position P was done)
// --answer is "yes", "onlynew" ("No Only New") or "continue"; it is given at once, while the
// session loads, or with --when-taken N once the feed has taken N records. --resend-from P
// --resend-when-had H: "Resend from here" on position P once clients had H records.
// The operator's e-mail and password come in MIVO_RELAYHOST_EMAIL and MIVO_RELAYHOST_PASSWORD.

#include <localcloud.h>
#include <relaytestsettings.h>

#include <firebaseauth.h>
#include <firestore.h>
#include <sessionrelay.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>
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
    const QCommandLineOption answer(QStringLiteral("answer"), QString(),
                                    QStringLiteral("yes|onlynew|continue"));
    const QCommandLineOption whenTaken(QStringLiteral("when-taken"), QString(),
                                       QStringLiteral("n"));
    const QCommandLineOption resendFrom(QStringLiteral("resend-from"), QString(),
                                        QStringLiteral("position"));
    const QCommandLineOption resendWhenHad(QStringLiteral("resend-when-had"), QString(),
                                           QStringLiteral("n"));
    parser.addOptions(
        {collection, journalDir, account, session, answer, whenTaken, resendFrom, resendWhenHad});
    parser.process(app);

    cloud::MemoryTokenStore store;
    cloud::FirebaseAuth auth(QString::fromLatin1(testsupport::LocalCloud::apiKey), store);
    cloud::Firestore database(QString::fromLatin1(testsupport::LocalCloud::projectId), auth);
    // The emulator at times stops answering a listen under a stream of writes: quick to notice.
    database.setBackoff({std::chrono::milliseconds(100), 1.5, std::chrono::milliseconds(1000), 0});
    database.setStallTimeout(std::chrono::seconds(5));
    relay::SessionRelay relay(database, parser.value(collection), testsupport::relaySettings());
    relay.setJournalPlace({parser.value(journalDir), parser.value(account),
                           parser.value(session).toLongLong()});

    using Answer = relay::SessionRelay::StartAnswer;
    const QString answerText = parser.value(answer);
    const Answer given = answerText == QLatin1String("continue") ? Answer::Continue
                         : answerText == QLatin1String("onlynew") ? Answer::OnlyNew
                                                                  : Answer::ResendOld;
    const qsizetype takenFirst = parser.value(whenTaken).toLongLong();
    bool started = false;
    const auto start = [&] {
        if (started || relay.times().size() < takenFirst)
            return;
        started = true;
        if (given == Answer::Continue) {
            const auto had = relay.hadBefore();
            if (!had) {
                say(QStringLiteral("no journal"));
                app.exit(3);
                return;
            }
            say(QStringLiteral("continue %1 %2").arg(had->lines).arg(had->passed));
        }
        if (const auto failed = relay.startServer(given)) {
            say(QStringLiteral("cannot listen: ") + *failed);
            app.exit(4);
            return;
        }
        say(QStringLiteral("listening %1").arg(relay.server().port()));
    };
    QObject::connect(&relay.times(), &relay::SessionTimes::appended, &app, start);
    if (parser.isSet(resendFrom)) {
        const qsizetype from = parser.value(resendFrom).toLongLong();
        const qsizetype when = parser.value(resendWhenHad).toLongLong();
        QObject::connect(&relay.server(), &relay::RelayServer::sentCountChanged, &app,
                         [&relay, from, when, done = false]() mutable {
                             if (done || relay.server().sentCount() < when)
                                 return;
                             done = true;
                             // As the operator's choice comes: a turn of its own.
                             QTimer::singleShot(0, &relay, [&relay, from] {
                                 say(relay.resendFrom(from) ? QStringLiteral("resent %1").arg(from)
                                                            : QStringLiteral("not resent"));
                             });
                         });
    }
    bool wasLive = false;
    QObject::connect(&relay.feed(), &relay::SessionFeed::stateChanged, &app, [&] {
        if (wasLive || relay.feed().state() != relay::SessionFeed::State::Live)
            return;
        wasLive = true;
        say(QStringLiteral("live %1").arg(relay.times().size()));
    });
    auth.signIn(qEnvironmentVariable("MIVO_RELAYHOST_EMAIL"),
                qEnvironmentVariable("MIVO_RELAYHOST_PASSWORD"), &app, [&](cloud::Failure failure) {
                    if (failure) {
                        say(QStringLiteral("sign-in failed: ") + failure->text);
                        app.exit(2);
                        return;
                    }
                    relay.startFeed();
                    start();
                });
    return app.exec();
}
