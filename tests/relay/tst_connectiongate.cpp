// Telling a timing application from a web client and a port probe by a connection's first
// moments, with the clock moved by hand.

#include <server/connectiongate.h>

#include <QTest>

using namespace mivo::relay;
using namespace std::chrono_literals;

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
    QTest::addColumn<QList<QByteArray>>("inputs");
    QTest::addColumn<QStringList>("answers");

    QTest::newRow("silence: a client after the delay, not before")
        << QList<QByteArray>{"at 299", "at 300"} << QStringList{"wait until 300", "admit"};
    QTest::newRow("other bytes: kept, admitted after the delay")
        << QList<QByteArray>{"hello\r\n", "at 300"} << QStringList{"wait until 300", "admit"};
    QTest::newRow("an HTTP request")
        << QList<QByteArray>{"GET / HTTP/1.1\r\nHost: 127.0.0.1:7000\r\n\r\n"}
        << QStringList{"web: an HTTP request"};
    QTest::newRow("a browser's preflight")
        << QList<QByteArray>{"OPTIONS / HTTP/1.1\r\n"} << QStringList{"web: an HTTP request"};
    QTest::newRow("a request in pieces")
        << QList<QByteArray>{"PO", "at 300", "ST /x HTTP/1.1"}
        << QStringList{"wait until 3000", "wait until 3000", "web: an HTTP request"};
    QTest::newRow("the start of a method and nothing more: a client in the end")
        << QList<QByteArray>{"G", "at 2999", "at 3000"}
        << QStringList{"wait until 3000", "wait until 3000", "admit"};
    QTest::newRow("a TLS hello")
        << QList<QByteArray>{QByteArray("\x16\x03\x01\x02\x00\x01", 6)}
        << QStringList{"web: a TLS hello"};
    QTest::newRow("a TLS hello byte by byte")
        << QList<QByteArray>{"\x16", "\x03"} << QStringList{"wait until 3000", "web: a TLS hello"};
    QTest::newRow("WebRTC: a TURN allocation over TCP")
        << QList<QByteArray>{QByteArray::fromHex("000300002112a442"), "at 300"}
        << QStringList{"web: a WebRTC (STUN) request", "web: a WebRTC (STUN) request"};
    QTest::newRow("WebRTC: ICE over TCP, framed, in pieces")
        << QList<QByteArray>{QByteArray::fromHex("0014"), QByteArray::fromHex("00010000"),
                             QByteArray::fromHex("2112a442")}
        << QStringList{"wait until 3000", "wait until 3000", "web: a WebRTC (STUN) request"};
    QTest::newRow("a binary opening without the cookie: a client in the end")
        << QList<QByteArray>{QByteArray::fromHex("00010203040506070809"), "at 300"}
        << QStringList{"wait until 300", "admit"};
    QTest::newRow("methods are case-sensitive; a word that starts like one is not one")
        << QList<QByteArray>{"get /", "at 300"} << QStringList{"wait until 300", "admit"};
    QTest::newRow("GETTIME is no request")
        << QList<QByteArray>{"GETTIME\r\n", "at 300"} << QStringList{"wait until 300", "admit"};
    QTest::newRow("once decided, later bytes change nothing")
        << QList<QByteArray>{"at 300", "GET / HTTP/1.1\r\n"} << QStringList{"admit", "admit"};
    // A browser that opened the connection ahead of its request.
    QTest::newRow("quiet past the delay, then a request")
        << QList<QByteArray>{"at 300", "late GET / HTTP/1.1\r\n"}
        << QStringList{"admit", "web after all: an HTTP request"};
    QTest::newRow("quiet past the delay, then a request in pieces")
        << QList<QByteArray>{"at 300", "late GE", "late T / HTTP/1.1\r\n"}
        << QStringList{"admit", "stays", "web after all: an HTTP request"};
    QTest::newRow("other bytes first: a request later is only text")
        << QList<QByteArray>{"hello\r\n", "at 300", "late GET / HTTP/1.1\r\n"}
        << QStringList{"wait until 300", "admit", "stays"};
    QTest::newRow("quiet, then other bytes, then a request: only text")
        << QList<QByteArray>{"at 300", "late GETTIME\r\n", "late GET / HTTP/1.1\r\n"}
        << QStringList{"admit", "stays", "stays"};
}

void TestConnectionGate::verdicts()
{
    QFETCH(QList<QByteArray>, inputs);
    QFETCH(QStringList, answers);
    QCOMPARE(inputs.size(), answers.size());

    const ConnectionGate::TimePoint t0 = ConnectionGate::TimePoint{} + 24h;
    ConnectionGate gate(t0, 300ms);
    auto now = t0;
    for (qsizetype i = 0; i < inputs.size(); ++i) {
        const QByteArray& input = inputs.at(i);
        ConnectionGate::Verdict verdict;
        if (input.startsWith("late ")) {
            const QString answer = gate.webAfterAll(input.mid(5))
                                       ? QStringLiteral("web after all: ") + gate.webKind()
                                       : QStringLiteral("stays");
            QVERIFY2(answer == answers.at(i),
                     qPrintable(QStringLiteral("step %1: got \"%2\", want \"%3\"")
                                    .arg(i)
                                    .arg(answer, answers.at(i))));
            continue;
        }
        if (input.startsWith("at ")) {
            now = t0 + std::chrono::milliseconds(input.mid(3).toInt());
            verdict = gate.wake(now);
        } else {
            verdict = gate.received(input, now);
        }
        QString answer;
        switch (verdict) {
        case ConnectionGate::Verdict::Wait:
            answer = QStringLiteral("wait until %1")
                         .arg(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  gate.wakeAt() - t0)
                                  .count());
            break;
        case ConnectionGate::Verdict::Admit:
            answer = QStringLiteral("admit");
            break;
        case ConnectionGate::Verdict::WebClient:
            answer = QStringLiteral("web: ") + gate.webKind();
            break;
        }
        QVERIFY2(answer == answers.at(i), qPrintable(QStringLiteral("step %1: got \"%2\", want \"%3\"")
                                                         .arg(i)
                                                         .arg(answer, answers.at(i))));
    }
}

QTEST_GUILESS_MAIN(TestConnectionGate)
#include "tst_connectiongate.moc"
