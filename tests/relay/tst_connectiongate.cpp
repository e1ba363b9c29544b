// Telling a timing application from a web client and a port probe by a connection's first
// moments, with the clock moved by hand.

#include <server/connectiongate.h>

#include <steptable.h>
#include <teststep.h>

#include <QTest>

using namespace mivo::relay;
using namespace std::chrono_literals;
using mivo::testsupport::stepTableFailure;
using Steps = mivo::testsupport::StepRows<QByteArray>;

// Each row scripts the life of one connection, and verdicts() plays it against a fresh
// ConnectionGate, handing in the time with each call, so that no test waits in real time.
class TestConnectionGate : public QObject
{
    Q_OBJECT
private slots:
    void verdicts_data();
    void verdicts();
};

// Steps: "at MS" (the clock moves to MS and the gate is woken), "late BYTES" (bytes received
// after the connection was admitted), or bytes received now (C escapes allowed). Each answers
// "wait until MS", "admit" or "web: KIND"; a late one "stays" or "web after all: KIND".
void TestConnectionGate::verdicts_data()
{
    QTest::addColumn<Steps>("steps");

    // 300 is the delay verdicts() gives the gate. The boundary belongs to admission: 299 still
    // waits, 300 admits.
    QTest::newRow("silence: a client after the delay, not before") << Steps{
        {"at 299", "wait until 300"},
        {"at 300", "admit"},
    };
    QTest::newRow("other bytes: kept, admitted after the delay") << Steps{
        {"hello\r\n", "wait until 300"},
        {"at 300", "admit"},
    };
    QTest::newRow("an HTTP request") << Steps{
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:7000\r\n\r\n", "web: an HTTP request"},
    };
    // The first line is enough; the gate does not wait for the headers to end.
    QTest::newRow("a browser's preflight") << Steps{
        {"OPTIONS / HTTP/1.1\r\n", "web: an HTTP request"},
    };
    // "PO" may become POST, so the wait is stretched from 300 to 3000 and the wake at 300 admits
    // nobody. The pieces are judged joined together.
    QTest::newRow("a request in pieces") << Steps{
        {"PO", "wait until 3000"},
        {"at 300", "wait until 3000"},
        {"ST /x HTTP/1.1", "web: an HTTP request"},
    };
    QTest::newRow("the start of a method and nothing more: a client in the end") << Steps{
        {"G", "wait until 3000"},
        {"at 2999", "wait until 3000"},
        {"at 3000", "admit"},
    };
    // The length is given because the bytes include a zero, at which a plain C string would end.
    QTest::newRow("a TLS hello") << Steps{
        {QByteArray("\x16\x03\x01\x02\x00\x01", 6), "web: a TLS hello"},
    };
    // The first byte alone only lengthens the wait; the second settles it.
    QTest::newRow("a TLS hello byte by byte") << Steps{
        {"\x16", "wait until 3000"},
        {"\x03", "web: a TLS hello"},
    };
    // The cookie 2112a442 stands at offset 4. Waking the gate after the verdict repeats it.
    QTest::newRow("WebRTC: a TURN allocation over TCP") << Steps{
        {QByteArray::fromHex("000300002112a442"), "web: a WebRTC (STUN) request"},
        {"at 300", "web: a WebRTC (STUN) request"},
    };
    // A two-byte length, 0x0014 or 20, comes first here and moves the cookie to offset 6.
    QTest::newRow("WebRTC: ICE over TCP, framed, in pieces") << Steps{
        {QByteArray::fromHex("0014"), "wait until 3000"},
        {QByteArray::fromHex("00010000"), "wait until 3000"},
        {QByteArray::fromHex("2112a442"), "web: a WebRTC (STUN) request"},
    };
    // Ten bytes reach past both places the cookie could be, offsets 4 and 6, so nothing is left in
    // doubt and the usual 300 applies, not 3000.
    QTest::newRow("a binary opening without the cookie: a client in the end") << Steps{
        {QByteArray::fromHex("00010203040506070809"), "wait until 300"},
        {"at 300", "admit"},
    };
    QTest::newRow("methods are case-sensitive; a word that starts like one is not one") << Steps{
        {"get /", "wait until 300"},
        {"at 300", "admit"},
    };
    // The letters GET do not decide by themselves: a T follows where a request has a space.
    QTest::newRow("GETTIME is no request") << Steps{
        {"GETTIME\r\n", "wait until 300"},
        {"at 300", "admit"},
    };
    // These bytes go to received() again, not to webAfterAll() as the "late" ones below do; only
    // the latter can overturn an admission.
    QTest::newRow("once decided, later bytes change nothing") << Steps{
        {"at 300", "admit"},
        {"GET / HTTP/1.1\r\n", "admit"},
    };
    // A browser that opened the connection ahead of its request.
    QTest::newRow("quiet past the delay, then a request") << Steps{
        {"at 300", "admit"},
        {"late GET / HTTP/1.1\r\n", "web after all: an HTTP request"},
    };
    // "GE" changes nothing yet but has to be remembered, or the rest would not be recognised as a
    // request.
    QTest::newRow("quiet past the delay, then a request in pieces") << Steps{
        {"at 300", "admit"},
        {"late GE", "stays"},
        {"late T / HTTP/1.1\r\n", "web after all: an HTTP request"},
    };
    QTest::newRow("other bytes first: a request later is only text") << Steps{
        {"hello\r\n", "wait until 300"},
        {"at 300", "admit"},
        {"late GET / HTTP/1.1\r\n", "stays"},
    };
    // The first late bytes that cannot open a request close the question for good.
    QTest::newRow("quiet, then other bytes, then a request: only text") << Steps{
        {"at 300", "admit"},
        {"late GETTIME\r\n", "stays"},
        {"late GET / HTTP/1.1\r\n", "stays"},
    };
}

void TestConnectionGate::verdicts()
{
    QFETCH(Steps, steps);

    // A day past the clock's epoch, so a time point left at its default cannot pass for the start.
    const ConnectionGate::TimePoint t0 = ConnectionGate::TimePoint{} + 24h;
    // Only the 300 is set here; the 3000 in the table is the gate's own limit.
    ConnectionGate gate(t0, 300ms);
    auto now = t0;
    // Gate and clock are captured by reference, so each step goes on from where the one before
    // left them.
    const auto step = [&](const QByteArray& input) -> QString {
        if (input.startsWith("late "))
            return gate.webAfterAll(input.mid(5))
                       ? QStringLiteral("web after all: ") + gate.webKind()
                       : QStringLiteral("stays");
        ConnectionGate::Verdict verdict;
        if (input.startsWith("at ")) {
            // Times count from the start, not from the step before, and stay in force for bytes
            // received in later steps.
            now = t0 + std::chrono::milliseconds(input.mid(3).toInt());
            verdict = gate.wake(now);
        } else {
            verdict = gate.received(input, now);
        }
        switch (verdict) {
        case ConnectionGate::Verdict::Wait:
            // Given relative to the start, to match the table's numbers.
            return QStringLiteral("wait until %1")
                .arg(std::chrono::duration_cast<std::chrono::milliseconds>(gate.wakeAt() - t0)
                         .count());
        case ConnectionGate::Verdict::Admit:
            return QStringLiteral("admit");
        case ConnectionGate::Verdict::WebClient:
            return QStringLiteral("web: ") + gate.webKind();
        }
        // No row expects an empty answer, so a verdict outside the three would fail its step.
        return {};
    };
    QVERIFY_STEP(stepTableFailure(step, steps));
}

QTEST_GUILESS_MAIN(TestConnectionGate)
#include "tst_connectiongate.moc"
