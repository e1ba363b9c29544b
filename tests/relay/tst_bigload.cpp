// A session of 100,000 records through the whole relay, from a stand-in of the database that
// hands the live list over at once (as a listen resumed from an earlier position does): the
// event loop keeps turning while the load is looked through, sorted and made into lines, and
// the client still gets one whole load, oldest first, then what came later.

#include <lines.h>
#include <sessionrelay.h>

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>

using namespace mivo;
using namespace mivo::relay;
using cloud::Document;
using cloud::DocumentList;

namespace
{

constexpr int count = 100000;
constexpr int waitMs = 120000;
/// The most records one step of the session feed's Intake takes (its slice of work).
constexpr qsizetype slice = 256;
const QString path = QStringLiteral("timing_sessions/u/session_data_1");

// Record `bib` of the session; its time puts it at place `bib * 7919 % count` (every place
// once), so the session's order of arrival is not its order of time.
Document record(qint64 bib, qint64 place)
{
    return Document{path + QStringLiteral("/d%1").arg(bib, 7, 10, QChar(u'0')),
                    {{QStringLiteral("msgCmd"), qint64(0)},
                     {QStringLiteral("bib"), bib},
                     {QStringLiteral("inSqn"), bib},
                     {QStringLiteral("chN"), qint64(1)},
                     {QStringLiteral("time"), qint64(360000000) + place}}};
}

QByteArray lineOf(const Document& record)
{
    return *convertDocToMivoProtocol(record);
}

// The database as a listen resumed from an earlier position serves it: the first page, then,
// on a later turn, the whole live list in one event and at once that it is current. Each
// follow() serves the session anew.
class WholeListDatabase final : public cloud::Database
{
public:
    DocumentList session;
    /// The live subscription's handlers, while it is not cancelled.
    std::shared_ptr<cloud::FollowHandlers> live;

    void list(const QString&, int pageSize, QObject* context,
              std::function<void(cloud::Result<DocumentList>)> done) override
    {
        const DocumentList page = session.first(std::min<qsizetype>(pageSize, session.size()));
        QTimer::singleShot(0, context, [page, done] { done(page); });
    }
    void deleteDocument(const QString&, QObject* context,
                        std::function<void(cloud::Failure)> done) override
    {
        QTimer::singleShot(0, context, [done] { done({}); });
    }
    std::unique_ptr<cloud::Subscription> follow(const QString&,
                                                cloud::FollowHandlers handlers) override
    {
        auto subscription = std::make_unique<Subscription>();
        live = subscription->handlers = std::make_shared<cloud::FollowHandlers>(handlers);
        QTimer::singleShot(0, [weak = std::weak_ptr(live), list = session] {
            if (const auto h = weak.lock())
                h->onData(list, cloud::FollowChange{true, 0, {}, {}});
            if (const auto h = weak.lock())
                h->onCurrent();
        });
        return subscription;
    }
    /// A record written now: appended to the live list.
    void append(const Document& record)
    {
        session.append(record);
        if (live)
            live->onData(session, cloud::FollowChange{false, session.size() - 1, {}, {}});
    }

private:
    struct Subscription final : cloud::Subscription {
        std::shared_ptr<cloud::FollowHandlers> handlers;
        void cancel() override { handlers.reset(); }
        void renew(std::chrono::milliseconds) override {}
        ~Subscription() override { cancel(); }
    };
};

// A timing application that keeps every byte.
struct Client {
    QTcpSocket socket;
    QByteArray received;
    explicit Client(quint16 port)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket,
                         [this] { received += socket.readAll(); });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
};

// Counts the event loop's turns (a zero timer fires once each time the loop comes round) and
// notes the count at each part of the session's records taken, and the size of each part.
struct TurnCounter {
    QTimer timer;
    int turns = 0;
    QList<int> turnsAtParts;
    QList<qsizetype> partSizes;
    qsizetype records = 0;
    explicit TurnCounter(const SessionTimes& times)
    {
        QObject::connect(&timer, &QTimer::timeout, &timer, [this] { ++turns; });
        QObject::connect(&times, &SessionTimes::appended, &timer,
                         [this](qsizetype, qsizetype added) {
                             turnsAtParts << turns;
                             partSizes << added;
                             records += added;
                         });
        timer.start(0);
    }
};

} // namespace

class TestBigLoad : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void loadGoesOutInSlicesOldestFirst();
    void stoppedBetweenSlicesGoesOnWhereItLeftOff();

private:
    WholeListDatabase m_database;
    QByteArray m_loadLines; ///< the whole session's lines, oldest first
};

void TestBigLoad::init()
{
    m_database = {};
    m_database.session.reserve(count);
    DocumentList byTime(count);
    for (qint64 bib = 0; bib < count; ++bib) {
        const qint64 place = bib * 7919 % count;
        m_database.session.append(record(bib, place));
        byTime[place] = m_database.session.last();
    }
    m_loadLines.clear();
    for (const Document& d : byTime)
        m_loadLines += lineOf(d);
}

// The load is taken over many turns of the loop, and a record written while it goes out comes
// after it, though its time is the earliest.
void TestBigLoad::loadGoesOutInSlicesOldestFirst()
{
    RelaySettings settings;
    settings.port = 0;
    SessionRelay relay(m_database, path, settings);
    QVERIFY(!relay.startServer(SessionRelay::StartAnswer::ResendOld));
    Client client(relay.server().port());
    QVERIFY(client.socket.waitForConnected(10000));
    TurnCounter counter(relay.times());
    const Document late = record(count, -1);
    QObject::connect(&relay.times(), &SessionTimes::appended, &counter.timer, [&] {
        if (counter.turnsAtParts.size() == 1)
            m_database.append(late);
    });

    relay.startFeed();
    QTRY_COMPARE_WITH_TIMEOUT(relay.feed().state(), SessionFeed::State::Live, waitMs);
    QCOMPARE(relay.times().size(), count + 1);
    QCOMPARE(relay.feed().loadCount(), count);

    // A slice at a time: no part is larger, so there are at least as many parts as the load
    // has slices. Only its first part (what sorting left of a slice) and its last come short of
    // a slice, and the late record may come alone: at most two parts more.
    const qsizetype largest = *std::max_element(counter.partSizes.begin(), counter.partSizes.end());
    QVERIFY2(largest <= slice, qPrintable(QString::number(largest)));
    const qsizetype parts = counter.turnsAtParts.size();
    const qsizetype slices = (count + slice - 1) / slice;
    QVERIFY2(parts >= slices && parts <= slices + 2, qPrintable(QString::number(parts)));
    // With turns of the loop between them.
    QVERIFY(counter.turnsAtParts.last() > counter.turnsAtParts.first());
    qInfo("%lld records in %lld parts over %d turns of the loop", qint64(counter.records),
          qint64(counter.turnsAtParts.size()),
          counter.turnsAtParts.last() - counter.turnsAtParts.first());

    const QByteArray expected = m_loadLines + lineOf(late);
    QTRY_COMPARE_WITH_TIMEOUT(client.received.size(), expected.size(), waitMs);
    QVERIFY(client.received == expected);
}

// The feed stopped between two slices of the load takes nothing more; started again, it goes on
// with the rest of the same load, each record once, oldest first.
void TestBigLoad::stoppedBetweenSlicesGoesOnWhereItLeftOff()
{
    RelaySettings settings;
    settings.port = 0;
    SessionRelay relay(m_database, path, settings);
    QVERIFY(!relay.startServer(SessionRelay::StartAnswer::ResendOld));
    Client client(relay.server().port());
    QVERIFY(client.socket.waitForConnected(10000));
    TurnCounter counter(relay.times());
    qsizetype taken = 0;
    QObject::connect(&relay.times(), &SessionTimes::appended, &counter.timer, [&] {
        if (counter.turnsAtParts.size() == 1) {
            taken = relay.times().size();
            relay.feed().stop();
        }
    });

    relay.startFeed();
    QTRY_VERIFY_WITH_TIMEOUT(taken > 0, waitMs);
    QVERIFY(taken < count);
    const int turns = counter.turns;
    QTRY_VERIFY(counter.turns > turns + 100);
    QCOMPARE(relay.times().size(), taken);
    QCOMPARE(relay.feed().state(), SessionFeed::State::Idle);

    relay.startFeed();
    QTRY_COMPARE_WITH_TIMEOUT(relay.feed().state(), SessionFeed::State::Live, waitMs);
    QCOMPARE(relay.times().size(), count);
    QTRY_COMPARE_WITH_TIMEOUT(client.received.size(), m_loadLines.size(), waitMs);
    QVERIFY(client.received == m_loadLines);
}

QTEST_GUILESS_MAIN(TestBigLoad)
#include "tst_bigload.moc"
