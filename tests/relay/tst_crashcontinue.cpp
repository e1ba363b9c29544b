// The relay process killed in the middle of a race (SIGKILL: no chance to tidy up) and started
// again on the same session with "Continue": every record reaches the timing application, none
// is lost, and the only ones it gets twice are those it had not read at the kill, or whose
// reading the journal had not written out yet. After "No Only New", "Continue" goes on
// passing over every time that was in the session at the answer, however far the first run got.

#include <expectedline.h>
#include <journal.h>
#include <localcloud.h>
#include <quiet.h>
#include <rawpeer.h>
#include <relayclient.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <memory>
#include <tuple>

using namespace mivo;
using testsupport::LocalCloud;
using testsupport::quietMs;
using testsupport::RawPeer;
using testsupport::RelayClient;

namespace
{

const QString email = QStringLiteral("crash@mivo.test");
const QString password = QStringLiteral("crash-pass-1");
constexpr int waitMs = 90000;

qint64 timeOf(qint64 bib)
{
    return 360000000 + bib * 1000;
}

/// One run of the relay process.
class RelayProcess
{
public:
    ~RelayProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }

    /// Starts it and waits until it listens; false when it did not get there.
    bool start(const QStringList& arguments)
    {
        return run(arguments) && waitFor("listening ") && port() != 0;
    }
    /// Starts it.
    bool run(const QStringList& arguments)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("MIVO_RELAYHOST_EMAIL"), email);
        env.insert(QStringLiteral("MIVO_RELAYHOST_PASSWORD"), password);
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process,
                         [this] { m_out += m_process.readAllStandardOutput(); });
        m_process.start(QStringLiteral(MIVO_RELAYHOST), arguments);
        return m_process.waitForStarted(waitMs);
    }
    /// Waits until it has said `what`; false when it ended or did not say it in time.
    bool waitFor(const QByteArray& what)
    {
        return QTest::qWaitFor(
                   [&] {
                       return m_out.contains(what) || m_process.state() == QProcess::NotRunning;
                   },
                   waitMs) &&
               m_out.contains(what);
    }
    quint16 port() const { return quint16(said("listening ")); }
    /// What "continue N M" said: N, or with `passed` M; -1 when it did not.
    qint64 continued(bool passed = false) const { return said("continue ", passed ? 1 : 0); }
    QByteArray output() const { return m_out; }
    void kill()
    {
        m_process.kill(); // SIGKILL
        m_process.waitForFinished(10000);
    }

private:
    /// The `index`th number after `what`.
    qint64 said(const QByteArray& what, int index = 0) const
    {
        const qsizetype at = m_out.indexOf(what);
        if (at < 0)
            return -1;
        const QList<QByteArray> numbers =
            m_out.mid(at + what.size(), m_out.indexOf('\n', at) - at - what.size()).split(' ');
        bool numeric = false;
        const qint64 number = numbers.value(index).toLongLong(&numeric);
        return numeric ? number : -1;
    }

    QProcess m_process;
    QByteArray m_out;
};

QList<QByteArray> linesOf(const QByteArray& bytes)
{
    QList<QByteArray> lines;
    for (qsizetype at = 0, end; (end = bytes.indexOf('\n', at)) >= 0; at = end + 1)
        lines << bytes.mid(at, end + 1 - at);
    return lines;
}

} // namespace

class TestCrashContinue : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void killedMidRaceThenContinued_data();
    void killedMidRaceThenContinued();
    void onlyNewKilledThenContinued_data();
    void onlyNewKilledThenContinued();
    void secondCopyOnTheSameSession();
    void webClientRecalledThenKilled();
    void resendKilledThenContinued();

private:
    QString collection() const
    {
        return QStringLiteral("timing_sessions/%1/session_data_%2")
            .arg(m_account.localId)
            .arg(m_session);
    }
    /// Writes `count` new records, each with a bib of its own, and notes their lines.
    bool write(int count)
    {
        QList<QJsonObject> records;
        for (int i = 0; i < count; ++i, ++m_next) {
            records << LocalCloud::timeRecord(m_next, m_next, 1, timeOf(m_next));
            m_expected << testsupport::expectedLine(m_next, m_next, 1, timeOf(m_next));
        }
        return m_cloud.writeDocuments(collection(), records);
    }
    /// Writes a few records at a time for a moment, as the timing service does in a race.
    bool writeForAWhile()
    {
        for (int round = 0; round < 20; ++round) {
            if (!write(5))
                return false;
            QTest::qWait(20);
        }
        return true;
    }
    QStringList arguments(const QString& answer) const
    {
        return {QStringLiteral("--collection"), collection(),
                QStringLiteral("--journal"),    m_journalDir.path(),
                QStringLiteral("--account"),    m_account.localId,
                QStringLiteral("--session"),    QString::number(m_session),
                QStringLiteral("--answer"),     answer};
    }

    relay::JournalPlace journalPlace() const
    {
        return {m_journalDir.path(), m_account.localId, m_session};
    }

    LocalCloud m_cloud;
    LocalCloud::Account m_account;
    QTemporaryDir m_journalDir;
    qint64 m_session = 0;
    qint64 m_next = 1;
    QList<QByteArray> m_expected;
};

void TestCrashContinue::initTestCase()
{
    QVERIFY(m_journalDir.isValid());
    QVERIFY2(m_cloud.start(), qPrintable(m_cloud.errorString()));
    m_account = m_cloud.createAccount(email, password);
    QVERIFY(!m_account.localId.isEmpty());
}

void TestCrashContinue::killedMidRaceThenContinued_data()
{
    QTest::addColumn<qint64>("session");
    QTest::addColumn<bool>("lagging");
    QTest::newRow("a client that keeps up") << qint64(1) << false;
    // Behind, with little room to receive, it says something after the kill: the system resets
    // the dead relay's connection and drops what it still held for sending. Those lines were
    // handed to the system but never read: they must come again. What its own side held it
    // reads after the kill; that was not read at the kill either, so it comes again too.
    QTest::newRow("a client behind that speaks after the kill") << qint64(2) << true;
}

void TestCrashContinue::killedMidRaceThenContinued()
{
    QFETCH(qint64, session);
    QFETCH(bool, lagging);
    m_session = session;
    m_expected.clear();
    QVERIFY(write(200));
    auto first = std::make_unique<RelayProcess>();
    QVERIFY2(first->start(arguments(QStringLiteral("yes"))), first->output().constData());
    QByteArray firstBytes;
    if (!lagging) {
        RelayClient before(first->port());
        QVERIFY(before.connected());
        // Records keep coming while the client reads, never far ahead of it; the kill falls in
        // the middle of it.
        QElapsedTimer clock;
        clock.start();
        while (before.received.count('\n') < 300 && clock.elapsed() < waitMs) {
            if (m_next - 1 - before.received.count('\n') < 100)
                QVERIFY(write(5));
            QTest::qWait(10);
        }
        QVERIFY(write(5));
        first->kill();
        // What the killed process had handed to the system still arrives, then the end.
        QTRY_COMPARE_WITH_TIMEOUT(before.socket.state(), QAbstractSocket::UnconnectedState, waitMs);
        firstBytes = before.received;
        QVERIFY(linesOf(firstBytes).size() >= 300);
    } else {
        // Little room on its side: the receive buffer is fixed before the connection is made,
        // and nothing is read until the kill. A plain socket: what the system hands over after
        // the reset is all read, nothing is left to a toolkit's view of the error.
        RawPeer lagging(first->port(), 4096);
        QVERIFY(lagging.connected());
        QVERIFY(write(2000));
        // The relay fills whatever room there is: lines reach its side until no more come.
        QVERIFY2(first->waitFor("live "), first->output().constData());
        QTRY_VERIFY_WITH_TIMEOUT(lagging.unread() > 0, waitMs);
        for (qint64 held = -1; lagging.unread() != held;) {
            held = lagging.unread();
            QTest::qWait(quietMs);
        }
        first->kill();
        QVERIFY(lagging.send("?"));
        // Everything its side took, until the end or the reset.
        firstBytes = lagging.readToEnd(waitMs);
        // Whole lines only: a line cut by the reset is the timing application's loss to see.
        firstBytes.truncate(firstBytes.lastIndexOf('\n') + 1);
        QVERIFY(!firstBytes.isEmpty());
    }
    const QList<QByteArray> firstRun = linesOf(firstBytes);

    QVERIFY(write(50)); // while nothing relays

    RelayProcess second;
    QVERIFY2(second.start(arguments(QStringLiteral("continue"))), second.output().constData());
    const qint64 journaled = second.continued();
    // A client that read nothing before the kill had nothing: not the lines its side held, nor
    // those the system held for it. One that kept up had some of what it read.
    if (lagging)
        QVERIFY2(journaled == 0, second.output().constData());
    else
        QVERIFY2(journaled > 0 && journaled <= firstRun.size(), second.output().constData());
    RelayClient after(second.port());
    QVERIFY(after.connected());
    // Records are written once the relay follows the session live: a listen of the local
    // emulator that is being set up while records are written can miss them, and every record
    // written after them too (seen with the emulator only).
    QVERIFY2(second.waitFor("live "), second.output().constData());
    QVERIFY(writeForAWhile());
    const QSet<QByteArray> expected(m_expected.begin(), m_expected.end());
    const auto missing = [&] {
        QSet<QByteArray> left = expected;
        for (const QByteArray& line : firstRun)
            left.remove(line);
        for (const QByteArray& line : linesOf(after.received))
            left.remove(line);
        return left;
    };
    QTest::qWaitFor([&] { return missing().isEmpty(); }, waitMs);
    if (const QSet<QByteArray> left = missing(); !left.isEmpty()) {
        QList<QByteArray> some(left.begin(), left.end());
        std::sort(some.begin(), some.end());
        QFAIL(qPrintable(QStringLiteral("%1 of %2 lines never arrived (first run %3 lines, "
                                        "journal %4), e.g. %5")
                             .arg(left.size())
                             .arg(expected.size())
                             .arg(firstRun.size())
                             .arg(journaled)
                             .arg(QString::fromLatin1(some.first().trimmed()))));
    }
    QTest::qWait(quietMs); // anything sent twice within a run would be here by now
    const QList<QByteArray> secondRun = linesOf(after.received);

    // Nothing lost, nothing foreign, nothing twice within a run.
    QSet<QByteArray> firstSet(firstRun.begin(), firstRun.end());
    QSet<QByteArray> secondSet(secondRun.begin(), secondRun.end());
    QCOMPARE(firstSet.size(), firstRun.size());
    QCOMPARE(secondSet.size(), secondRun.size());
    QCOMPARE(firstSet + secondSet, expected);

    // Repeated are only the last lines written before the kill: the ones not read at the kill
    // or not in the journal yet, exactly as many as it lacked.
    const QSet<QByteArray> repeated = firstSet & secondSet;
    qInfo("%lld of %lld lines written before the kill were repeated after it (journal: %lld)",
          qint64(repeated.size()), qint64(firstRun.size()), journaled);
    const QList<QByteArray> lastOnes = firstRun.mid(firstRun.size() - repeated.size());
    QCOMPARE(QSet<QByteArray>(lastOnes.begin(), lastOnes.end()), repeated);
    QCOMPARE(qint64(repeated.size()), qint64(firstRun.size()) - journaled);
}

void TestCrashContinue::onlyNewKilledThenContinued_data()
{
    QTest::addColumn<qint64>("session");
    QTest::addColumn<bool>("live");   // killed once the session is in, not while it loads
    QTest::addColumn<bool>("client"); // a client had new times before the kill
    // Killed before the service told its time: the journal has only when the answer was given
    // on this computer's clock; the next run reckons the cut-off from that.
    QTest::newRow("killed while the session loads") << qint64(3) << false << false;
    // With nobody connected, no old time was passed over yet: only the cut-off says which.
    QTest::newRow("killed live, nobody connected") << qint64(4) << true << false;
    QTest::newRow("killed live, a client had new times") << qint64(5) << true << true;
}

// "No Only New", then a kill, then "Continue": not one of the times that were in the session at
// the answer reaches the timing application in either run, every time written after it does.
void TestCrashContinue::onlyNewKilledThenContinued()
{
    QFETCH(qint64, session);
    QFETCH(bool, live);
    QFETCH(bool, client);
    constexpr int oldCount = 2000;
    m_session = session;
    m_expected.clear();
    QVERIFY(write(oldCount));
    const QList<QByteArray> oldLines = std::exchange(m_expected, {});
    QTest::qWait(1000); // the old times are well before the answer

    RelayProcess first;
    QVERIFY2(first.start(arguments(QStringLiteral("onlynew"))), first.output().constData());
    QByteArray firstBytes;
    if (live) {
        QVERIFY2(first.waitFor("live "), first.output().constData());
        if (client) {
            RelayClient before(first.port());
            QVERIFY(before.connected());
            QVERIFY(write(20));
            QTRY_COMPARE_WITH_TIMEOUT(before.received.count('\n'), 20, waitMs);
            first.kill();
            QTRY_COMPARE_WITH_TIMEOUT(before.socket.state(), QAbstractSocket::UnconnectedState,
                                      waitMs);
            firstBytes = before.received;
        } else {
            first.kill();
        }
    } else {
        first.kill();
    }
    const QList<QByteArray> firstRun = linesOf(firstBytes);
    // The answer outlived the kill; its cut-off too once the service had told its time.
    const std::optional<relay::JournalContents> journal = relay::RelayJournal::read(journalPlace());
    QVERIFY(journal && journal->onlyNew);
    QCOMPARE(journal->onlyNew->cutOff.has_value(), live);

    QVERIFY(write(50)); // while nothing relays

    // The question once the session is in: it counts every old time as passed over.
    RelayProcess second;
    QVERIFY2(second.start(arguments(QStringLiteral("continue"))
                          << QStringLiteral("--when-taken")
                          << QString::number(oldCount + m_expected.size())),
             second.output().constData());
    QCOMPARE(second.continued(true), qint64(oldCount));
    QCOMPARE(second.continued(), qint64(journal->linesHad.size()));
    RelayClient after(second.port());
    QVERIFY(after.connected());
    // Records are written once the relay follows the session live: a listen of the local
    // emulator that is being set up while records are written can miss them, and every record
    // written after them too (seen with the emulator only).
    QVERIFY2(second.waitFor("live "), second.output().constData());
    QVERIFY(writeForAWhile());
    const QSet<QByteArray> expected(m_expected.begin(), m_expected.end());
    const auto arrived = [&] {
        QSet<QByteArray> all(firstRun.begin(), firstRun.end());
        for (const QByteArray& line : linesOf(after.received))
            all.insert(line);
        return all;
    };
    // What is missing then shows below.
    std::ignore = QTest::qWaitFor([&] { return (expected - arrived()).isEmpty(); }, waitMs);
    QTest::qWait(quietMs); // a late old time would be here by now
    const QList<QByteArray> secondRun = linesOf(after.received);

    const QSet<QByteArray> old(oldLines.begin(), oldLines.end());
    const QSet<QByteArray> firstSet(firstRun.begin(), firstRun.end());
    const QSet<QByteArray> secondSet(secondRun.begin(), secondRun.end());
    const qsizetype oldArrived = (firstSet & old).size() + (secondSet & old).size();
    qInfo("old times: %d in the session, %lld reached the client; new times: %lld written, "
          "%lld before the kill, %lld after (%lld repeated); the journal had %lld lines",
          oldCount, qint64(oldArrived), qint64(expected.size()), qint64(firstRun.size()),
          qint64(secondRun.size()), qint64((firstSet & secondSet).size()),
          qint64(journal->linesHad.size()));
    QCOMPARE(oldArrived, 0);
    QCOMPARE(firstSet.size(), firstRun.size());
    QCOMPARE(secondSet.size(), secondRun.size());
    QCOMPARE(firstSet + secondSet, expected);
}

// A second copy of the program on the session that a first one holds open (it relayed, then
// "Stop", and stays on the main screen) does not relay at all: it could not keep the journal,
// and a later "Continue" would send again all it relayed.
void TestCrashContinue::secondCopyOnTheSameSession()
{
    m_session = 6;
    m_expected.clear();
    QVERIFY(write(300));
    RelayProcess first;
    QVERIFY2(first.start(arguments(QStringLiteral("yes"))), first.output().constData());
    {
        RelayClient before(first.port());
        QVERIFY(before.connected());
        QTRY_COMPARE_WITH_TIMEOUT(before.received.count('\n'), 300, waitMs);
        QTest::qWait(500); // into the journal
    }
    m_expected.clear(); // the first copy's client had those
    QVERIFY(write(100));

    RelayProcess second;
    QVERIFY(second.run(arguments(QStringLiteral("continue"))));
    QVERIFY2(second.waitFor("cannot listen: "), second.output().constData());
    QVERIFY2(second.output().contains(
                 "Another copy of the program has this session open: close it first"),
             second.output().constData());
    QVERIFY(!second.output().contains("listening "));

    // Once the first copy has gone, however it went, the session is the next copy's: it
    // continues with exactly what no client had.
    first.kill();
    RelayProcess third;
    QVERIFY2(third.start(arguments(QStringLiteral("continue"))), third.output().constData());
    QCOMPARE(third.continued(), qint64(300));
    RelayClient after(third.port());
    QVERIFY(after.connected());
    QTRY_COMPARE_WITH_TIMEOUT(after.received.count('\n'), 100, waitMs);
    QTest::qWait(quietMs);
    const QList<QByteArray> thirdRun = linesOf(after.received);
    QCOMPARE(QSet<QByteArray>(thirdRun.begin(), thirdRun.end()),
             QSet<QByteArray>(m_expected.begin(), m_expected.end()));
    QCOMPARE(thirdRun.size(), m_expected.size());
}

// A browser's connection, quiet long enough to be taken for the timing application, reads lines
// and then opens with a web request: the lines go again, and the journal says so at once, so
// that a crash right after does not leave them had.
void TestCrashContinue::webClientRecalledThenKilled()
{
    m_session = 7;
    m_expected.clear();
    QVERIFY(write(300));
    RelayProcess first;
    QVERIFY2(first.start(arguments(QStringLiteral("yes"))), first.output().constData());
    RawPeer browser(first.port());
    QVERIFY(browser.connected());
    QCOMPARE(linesOf(browser.readLines(300)).size(), 300);
    // Into the journal as had: the relay looks at what was read, then writes it out.
    const auto journaled = [&] {
        const std::optional<relay::JournalContents> journal =
            relay::RelayJournal::read(journalPlace());
        return journal ? journal->linesHad.size() : -1;
    };
    QTRY_COMPARE_WITH_TIMEOUT(journaled(), 300, waitMs);
    QVERIFY(browser.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    browser.readToEnd(waitMs); // the relay resets it
    QTest::qWait(300);
    first.kill();

    RelayProcess second;
    QVERIFY2(second.start(arguments(QStringLiteral("continue"))), second.output().constData());
    QCOMPARE(second.continued(), qint64(0));
    RelayClient after(second.port());
    QVERIFY(after.connected());
    QTRY_COMPARE_WITH_TIMEOUT(after.received.count('\n'), 300, waitMs);
    const QList<QByteArray> secondRun = linesOf(after.received);
    QCOMPARE(secondRun, m_expected);
}

// "Resend from here" on the 292nd of 300 lines, and the program killed once the timing
// application has read four of the nine lines sent again: "Continue" sends the other five.
void TestCrashContinue::resendKilledThenContinued()
{
    m_session = 8;
    m_expected.clear();
    QVERIFY(write(300));
    RelayProcess first;
    QVERIFY2(first.start(arguments(QStringLiteral("yes"))
                         << QStringLiteral("--resend-from") << QStringLiteral("291")
                         << QStringLiteral("--resend-when-had") << QStringLiteral("300")),
             first.output().constData());
    RawPeer application(first.port());
    QVERIFY(application.connected());
    QCOMPARE(linesOf(application.readLines(300)), m_expected);
    QVERIFY2(first.waitFor("resent 291"), first.output().constData());
    QCOMPARE(linesOf(application.takeLines(4)), m_expected.mid(291, 4));
    // The journal has them as had again once the relay has seen them read: 295 in all.
    const auto linesHad = [&] {
        const std::optional<relay::JournalContents> journal =
            relay::RelayJournal::read(journalPlace());
        return journal ? journal->linesHad.size() : -1;
    };
    QTRY_COMPARE_WITH_TIMEOUT(linesHad(), 295, waitMs);
    first.kill();

    RelayProcess second;
    QVERIFY2(second.start(arguments(QStringLiteral("continue"))), second.output().constData());
    QCOMPARE(second.continued(), qint64(295));
    RelayClient after(second.port());
    QVERIFY(after.connected());
    QTRY_COMPARE_WITH_TIMEOUT(after.received.count('\n'), 5, waitMs);
    QTest::qWait(quietMs);
    QCOMPARE(linesOf(after.received), m_expected.mid(295));
}

QTEST_GUILESS_MAIN(TestCrashContinue)
#include "tst_crashcontinue.moc"
