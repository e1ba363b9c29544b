/*
 * Checks the frame encoder and decoder in memory, against bytes fixed in the test data.
 * encodeFrame turns a key and an optional value into one frame; scanFrames walks a run of frames
 * and reports those it decoded, the length they cover and why it stopped. The tests hold two
 * reasons for stopping apart: damage, when the framing itself is broken, and error, when a
 * well-framed frame has contents that make no sense. TokenAdapter's expiry text is tested on its
 * own, as a token without a valid expiry cannot be encoded.
 */
#include "boxtestdata.h"

#include <boxframe.h>
#include <tokenadapter.h>

#include <QtTest>

using namespace mivo;
using namespace mivo::tokenbox;

namespace
{
// A key with its value, nullopt for a deletion. (A struct, so that QTest's table does not look
// for an ordering of values.)
struct Entry {
    BoxKey key;
    std::optional<BoxValue> value;
};
} // namespace
// The table columns carry these types as metatypes. The macro specialises a Qt template, so it has
// to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Entry)
Q_DECLARE_METATYPE(std::optional<QDateTime>)

class TestBoxCodec : public QObject
{
    Q_OBJECT

private slots:
    void encodesExactBytesAndDecodesThemBack_data();
    void encodesExactBytesAndDecodesThemBack();
    void decodesFramesInFileOrder();
    void tokenMapEntriesMayComeInAnyOrder();
    void refusesUndecodableFrame_data();
    void refusesUndecodableFrame();
    void stopsAtFirstBadFrame_data();
    void stopsAtFirstBadFrame();
    void refusesWhatCannotBeWritten();
    void formatsExpiry_data();
    void formatsExpiry();
    void parsesExpiry_data();
    void parsesExpiry();
};

// A frame is a 4-byte little-endian length that counts the whole frame, the key, the value if
// there is one, and a CRC-32 over everything before it. The deletion of "auth_token" thus takes 4
// + 2 + 10 + 4 = 20 bytes: length, key type and key length, key text, checksum.
void TestBoxCodec::encodesExactBytesAndDecodesThemBack_data()
{
    QTest::addColumn<Entry>("entry");
    QTest::addColumn<QByteArray>("frame");

    const BoxKey tokenKey = QStringLiteral("auth_token");
    QTest::newRow("deletion") << Entry{tokenKey, std::nullopt} << boxtest::deletionFrame;
    QTest::newRow("token with user id")
        << Entry{tokenKey, boxtest::tokenWithUser()} << boxtest::tokenWithUserFrame;
    QTest::newRow("token without user id")
        << Entry{tokenKey, boxtest::tokenWithoutUser()} << boxtest::tokenWithoutUserFrame;
    // A stored none is not a deletion: it has a value type byte, 0, where a deletion ends right
    // after the key.
    QTest::newRow("none") << Entry{tokenKey, std::monostate{}}
                          << boxtest::sealed(boxtest::tokenKey + QByteArray(1, '\0'));
    // The length of a text counts UTF-8 bytes, not characters: 6 for these 5 letters.
    QTest::newRow("text") << Entry{tokenKey, QStringLiteral("h\u00e9llo")}
                          << boxtest::sealed(boxtest::tokenKey + boxtest::text("h\xc3\xa9llo"));
    // An empty key is valid and differs from a missing one. The explicit size keeps the zero
    // length byte, at which the literal would otherwise end.
    QTest::newRow("empty text key")
        << Entry{QString(), QString()}
        << boxtest::sealed(QByteArray("\x01\x00", 2) + boxtest::text({}));
    // Integer keys are little-endian after their type byte, so 0x01020304 is stored as 04 03 02
    // 01.
    QTest::newRow("integer key deletion") << Entry{quint32(0x01020304), std::nullopt}
                                          << boxtest::sealed(QByteArray::fromHex("00 04 03 02 01"));
}

void TestBoxCodec::encodesExactBytesAndDecodesThemBack()
{
    QFETCH(Entry, entry);
    QFETCH(QByteArray, frame);
    const auto& [key, value] = entry;

    QString error;
    const std::optional<QByteArray> encoded = encodeFrame(key, value, error);
    QVERIFY2(encoded, qPrintable(error));
    QCOMPARE(encoded->toHex(' '), frame.toHex(' '));

    // The scan has to use up the expected bytes to the last one, leaving neither damage nor error.
    const FrameScan scan = scanFrames(frame);
    QVERIFY2(scan.error.isEmpty(), qPrintable(scan.error));
    QVERIFY(scan.damage.isEmpty());
    QCOMPARE(scan.goodLength, frame.size());
    QCOMPARE(scan.frames.size(), 1u);
    QVERIFY(scan.frames[0].key == key);
    QVERIFY(scan.frames[0].value == value);
    QCOMPARE(scan.frames[0].offset, 0);
    QCOMPARE(scan.frames[0].length, frame.size());
}

// All three frames share one key and still come back one by one: the scan lists frames and does
// not work out which of them counts in the end.
void TestBoxCodec::decodesFramesInFileOrder()
{
    const QByteArray file =
        boxtest::tokenWithUserFrame + boxtest::deletionFrame + boxtest::tokenWithoutUserFrame;
    const FrameScan scan = scanFrames(file);
    QVERIFY2(scan.error.isEmpty(), qPrintable(scan.error));
    QVERIFY(scan.damage.isEmpty());
    QCOMPARE(scan.frames.size(), 3u);
    QCOMPARE(scan.frames[1].offset, boxtest::tokenWithUserFrame.size());
    QCOMPARE(scan.frames[2].offset, boxtest::tokenWithUserFrame.size() + 20);
    QVERIFY(!scan.frames[1].value);
    QVERIFY(scan.frames[2].value == BoxValue(boxtest::tokenWithoutUser()));
    QCOMPARE(scan.goodLength, file.size());
}

// Encoding gives one fixed order of the token's entries, but decoding goes by their names, so the
// reversed map must give the same token.
void TestBoxCodec::tokenMapEntriesMayComeInAnyOrder()
{
    auto entries = boxtest::goodEntries();
    std::reverse(entries.begin(), entries.end());
    const FrameScan scan =
        scanFrames(boxtest::sealed(boxtest::tokenKey + boxtest::tokenMap(4, entries)));
    QVERIFY2(scan.error.isEmpty(), qPrintable(scan.error));
    QCOMPARE(scan.frames.size(), 1u);
    const cloud::AuthToken expected{QStringLiteral("u"), QStringLiteral("i"), QStringLiteral("r"),
                                    QDateTime(QDate(2024, 5, 1), QTime(14, 3, 7, 123))};
    QVERIFY(scan.frames[0].value == BoxValue(expected));
}

void TestBoxCodec::refusesUndecodableFrame_data()
{
    QTest::addColumn<QByteArray>("frame");
    // The same frames are used in tst_boxfile.cpp, where they must make opening the box fail.
    for (const auto& [name, frame] : boxtest::undecodableFrames())
        QTest::newRow(name) << frame;
}

void TestBoxCodec::refusesUndecodableFrame()
{
    QFETCH(QByteArray, frame);
    // A good frame in front is kept in the scan; decoding stops at the bad one.
    const FrameScan scan = scanFrames(boxtest::deletionFrame + frame + boxtest::deletionFrame);
    QVERIFY(!scan.error.isEmpty());
    QCOMPARE(scan.frames.size(), 1u);
    QCOMPARE(scan.goodLength, boxtest::deletionFrame.size());
}

void TestBoxCodec::stopsAtFirstBadFrame_data()
{
    QTest::addColumn<QByteArray>("bad");
    QTest::addColumn<bool>("last"); // whether the bad frame ends the data

    // One bit of the stored checksum changes here, and one bit of the bytes it covers in the next
    // array; either way the two no longer agree.
    QByteArray wrongCrc = boxtest::tokenWithUserFrame;
    wrongCrc[wrongCrc.size() - 1] = char(wrongCrc.back() ^ 0x01);
    QByteArray flippedBody = boxtest::tokenWithUserFrame;
    flippedBody[40] = char(flippedBody[40] ^ 0x20);
    // The length becomes 0x40 = 64 with only 20 bytes there. This row has to end the data: with a
    // frame behind it, 64 bytes could be present and the checksum would be what fails.
    QByteArray pastTheEnd = boxtest::deletionFrame;
    pastTheEnd[0] = char(0x40);

    QTest::newRow("wrong checksum") << wrongCrc << false;
    QTest::newRow("changed byte inside") << flippedBody << false;
    // Length and checksum alone take 8 bytes, so a smaller length cannot be a frame.
    QTest::newRow("length below 8") << boxtest::le32(7) + QByteArray(16, '\x01') << false;
    // A length of 0, if accepted, would never move the scan forward.
    QTest::newRow("length 0") << QByteArray(24, '\0') << false;
    QTest::newRow("length past the end") << pastTheEnd << true;
    // Too short for the 4-byte length itself. A frame behind it would supply the missing byte, so
    // this row ends the data too.
    QTest::newRow("3 bytes") << QByteArray("\x14\x00\x00", 3) << true;
    QTest::newRow("cut inside the checksum") << boxtest::deletionFrame.first(19) << true;
}

// Broken framing is reported as damage and leaves error empty. A good frame behind the bad one
// must not be picked up, since a broken frame cannot be relied on to tell where the next one
// starts.
void TestBoxCodec::stopsAtFirstBadFrame()
{
    QFETCH(QByteArray, bad);
    QFETCH(bool, last);
    const QByteArray data =
        boxtest::tokenWithoutUserFrame + bad + (last ? QByteArray() : boxtest::tokenWithUserFrame);
    const FrameScan scan = scanFrames(data);
    QVERIFY(scan.error.isEmpty());
    QVERIFY(!scan.damage.isEmpty());
    QCOMPARE(scan.frames.size(), 1u);
    QCOMPARE(scan.goodLength, boxtest::tokenWithoutUserFrame.size());
}

// The key's length is stored in one byte, so 255 bytes is the longest text key that can be
// written.
void TestBoxCodec::refusesWhatCannotBeWritten()
{
    QString error;
    QVERIFY(!encodeFrame(QString(256, u'k'), std::nullopt, error));
    QVERIFY(!error.isEmpty());
    QVERIFY(encodeFrame(QString(255, u'k'), std::nullopt, error));

    cloud::AuthToken token = boxtest::tokenWithUser();
    token.expiry = QDateTime();
    // The refused key above left its message here; clearing it makes the last check prove that the
    // token was refused with a message of its own.
    error.clear();
    QVERIFY(!encodeFrame(QStringLiteral("auth_token"), BoxValue(token), error));
    QVERIFY(!error.isEmpty());
}

// The text is local time with a four-digit year and exactly three fraction digits. An expiry that
// does not fit this form gives an empty string.
void TestBoxCodec::formatsExpiry_data()
{
    QTest::addColumn<QDateTime>("expiry");
    QTest::addColumn<QString>("text");

    const QDate day(2024, 5, 1);
    QTest::newRow("milliseconds") << QDateTime(day, QTime(14, 3, 7, 123))
                                  << "2024-05-01T14:03:07.123";
    QTest::newRow("zero milliseconds kept")
        << QDateTime(day, QTime(14, 3, 7)) << "2024-05-01T14:03:07.000";
    QTest::newRow("padded fields")
        << QDateTime(QDate(987, 1, 2), QTime(3, 4, 5, 6)) << "0987-01-02T03:04:05.006";
    // The same instant held in UTC must come out as local wall-clock time, whatever zone the test
    // runs in.
    QTest::newRow("from UTC to local")
        << QDateTime(day, QTime(14, 3, 7, 123), Qt::LocalTime).toUTC() << "2024-05-01T14:03:07.123";
    QTest::newRow("invalid") << QDateTime() << QString();
    QTest::newRow("year 10000") << QDateTime(QDate(10000, 1, 1), QTime(0, 0)) << QString();
}

void TestBoxCodec::formatsExpiry()
{
    QFETCH(QDateTime, expiry);
    QFETCH(QString, text);
    QCOMPARE(TokenAdapter::formatExpiry(expiry), text);
    // QDateTime compares instants, so the UTC row passes although parsing returns local time.
    if (!text.isEmpty())
        QCOMPARE(TokenAdapter::parseExpiry(text), std::optional<QDateTime>(expiry));
}

// Accepted are a T between date and time, three or six fraction digits, and no zone; anything else
// gives nullopt.
void TestBoxCodec::parsesExpiry_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<std::optional<QDateTime>>("expiry");

    const auto at = [](int ms) {
        return std::optional<QDateTime>(QDateTime(QDate(2024, 5, 1), QTime(14, 3, 7, ms)));
    };
    const std::optional<QDateTime> none;
    QTest::newRow("milliseconds") << "2024-05-01T14:03:07.123" << at(123);
    QTest::newRow("microseconds dropped") << "2024-05-01T14:03:07.123456" << at(123);
    QTest::newRow("microseconds only") << "2024-05-01T14:03:07.000001" << at(0);
    QTest::newRow("zero microseconds") << "2024-05-01T14:03:07.123000" << at(123);
    QTest::newRow("no fraction") << "2024-05-01T14:03:07" << none;
    QTest::newRow("two fraction digits") << "2024-05-01T14:03:07.12" << none;
    QTest::newRow("four fraction digits") << "2024-05-01T14:03:07.1234" << none;
    QTest::newRow("zone Z") << "2024-05-01T14:03:07.123Z" << none;
    QTest::newRow("zone offset") << "2024-05-01T14:03:07.123+01:00" << none;
    QTest::newRow("space for T") << "2024-05-01 14:03:07.123" << none;
    QTest::newRow("month 13") << "2024-13-01T14:03:07.123" << none;
    QTest::newRow("hour 24") << "2024-05-01T24:00:00.000" << none;
    // The field has its two characters, but a plain number conversion would read it as minus
    // three.
    QTest::newRow("sign in a field") << "2024-05-01T14:-3:07.123" << none;
    // U+0663 counts as a digit in Unicode, so a check by character class alone would let it
    // through.
    QTest::newRow("non-ASCII digit") << QString::fromUtf8("2024-05-01T14:03:07.12\u0663") << none;
    QTest::newRow("empty") << "" << none;
}

void TestBoxCodec::parsesExpiry()
{
    QFETCH(QString, text);
    QFETCH(std::optional<QDateTime>, expiry);
    const std::optional<QDateTime> parsed = TokenAdapter::parseExpiry(text);
    // Equality ignores how a QDateTime holds its instant, so the local time spec is checked
    // separately below.
    QCOMPARE(parsed, expiry);
    if (parsed)
        QCOMPARE(parsed->timeSpec(), Qt::LocalTime);
}

QTEST_GUILESS_MAIN(TestBoxCodec)
#include "tst_boxcodec.moc"
