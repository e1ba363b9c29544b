// The fuzz corpus replayed: every input through the fuzzer's own checks, and the seeds made by
// hand against what they are known to hold, so that a decoder that calls everything damaged
// cannot pass.

#include "boxtestdata.h"
#include "fuzz/framecheck.h"

#include <boxframe.h>

#include <QDir>
#include <QtTest>

using namespace mivo::tokenbox;

namespace
{

/// What a frame of a seed holds: its key and value (nullopt: a deletion).
struct Held {
    BoxKey key;
    // nullopt differs from a value holding std::monostate: the first is a deletion, the second an
    // entry whose stored value is none.
    std::optional<BoxValue> value;
};

// Whole: neither damage nor error is reported. Damage: the scan stopped at a bad frame, and the
// frames before it still count. Error: the scan reports an error instead of damage.
enum class End { Whole, Damage, Error };

const BoxKey tokenKey = QStringLiteral("auth_token");

// A file that cannot be opened looks the same as an empty one, so callers treat an empty result as
// a failure.
QByteArray read(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Varies just the user id and the time of day: QTime(14, 3, 7, 123) gives an expiry of 2024-05-01
// 14:03:07.123 local time.
mivo::cloud::AuthToken token(std::optional<QString> userId, QTime expiry)
{
    return {std::move(userId), QStringLiteral("i"), QStringLiteral("r"),
            QDateTime(QDate(2024, 5, 1), expiry, Qt::LocalTime)};
}

} // namespace

// Held and End live in the unnamed namespace, yet these declarations must stand at global scope to
// specialise Qt's template.
Q_DECLARE_METATYPE(QList<Held>)
Q_DECLARE_METATYPE(End)

class TestFuzzReplay : public QObject
{
    Q_OBJECT

private slots:
    void inputPassesChecks_data();
    void inputPassesChecks();
    void seedYieldsWhatItHolds_data();
    void seedYieldsWhatItHolds();
};

// The seeds made by hand and the corpus the fuzzer grew from them (minimized).
void TestFuzzReplay::inputPassesChecks_data()
{
    QTest::addColumn<QString>("path");
    for (const char* folder : {TOKENBOX_FUZZ_CORPUS, TOKENBOX_FUZZ_GROWN}) {
        const QDir dir(QString::fromUtf8(folder));
        const QStringList inputs = dir.entryList(QDir::Files, QDir::Name);
        // An empty or wrong folder would merely add no rows and go unnoticed beside the other one,
        // so it has to fail here.
        QVERIFY2(!inputs.isEmpty(), folder);
        for (const QString& input : inputs)
            QTest::newRow(qPrintable(dir.dirName() + u'/' + input)) << dir.filePath(input);
    }
}

void TestFuzzReplay::inputPassesChecks()
{
    QFETCH(QString, path);
    const QByteArray input = read(path);
    QVERIFY(!input.isEmpty());
    // An empty string means that the checks held; otherwise the text names the problem and becomes
    // the failure message.
    const QString problem = mivo::tokenbox::fuzz::checkFrameInput(input);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void TestFuzzReplay::seedYieldsWhatItHolds_data()
{
    QTest::addColumn<QString>("seed");
    QTest::addColumn<QList<Held>>("frames");
    QTest::addColumn<qint64>("goodLength"); ///< -1: the whole file
    QTest::addColumn<End>("end");

    const Held withUser{tokenKey, BoxValue(boxtest::tokenWithUser())};
    const Held withoutUser{tokenKey, BoxValue(boxtest::tokenWithoutUser())};
    const Held deletion{tokenKey, std::nullopt};
    const qint64 whole = -1;
    // Both damage seeds start with this frame, so the good part has to end exactly at its size.
    const qint64 firstFrame = boxtest::tokenWithUserFrame.size();

    QTest::newRow("empty") << "empty" << QList<Held>{} << whole << End::Whole;
    QTest::newRow("deletion") << "deletion" << QList<Held>{deletion} << whole << End::Whole;
    QTest::newRow("token-with-user") << "token-with-user" << QList<Held>{withUser} << whole
                                     << End::Whole;
    QTest::newRow("token-without-user")
        << "token-without-user" << QList<Held>{withoutUser} << whole << End::Whole;
    QTest::newRow("two-tokens") << "two-tokens" << QList<Held>{withUser, withoutUser} << whole
                                << End::Whole;
    QTest::newRow("token-then-deletion")
        << "token-then-deletion" << QList<Held>{withUser, deletion} << whole << End::Whole;
    QTest::newRow("corrected-token")
        << "corrected-token" << QList<Held>{withUser, deletion} << whole << End::Whole;
    QTest::newRow("corrected-token-reordered")
        << "corrected-token-reordered"
        << QList<Held>{{tokenKey, BoxValue(token(std::nullopt, QTime(14, 3, 7, 123)))}} << whole
        << End::Whole;
    // QTime counts in milliseconds, so the expected time stops at .123 whatever finer digits a
    // seed carries.
    QTest::newRow("token-microseconds")
        << "token-microseconds"
        << QList<Held>{{tokenKey, BoxValue(token(QStringLiteral("u"), QTime(14, 3, 7, 123)))}}
        << whole << End::Whole;
    // The scan lists frames in file order without applying them: the deletion of key 7 is a second
    // entry and does not take away the text before it.
    QTest::newRow("integer-key")
        << "integer-key"
        << QList<Held>{{quint32(7), BoxValue(QStringLiteral("seven"))}, {quint32(7), std::nullopt}}
        << whole << End::Whole;
    // The accented letter is one QChar but two bytes in UTF-8, so a mix-up of the two lengths
    // would show.
    QTest::newRow("text-and-none")
        << "text-and-none"
        << QList<Held>{{tokenKey, BoxValue(QStringLiteral("h\u00e9llo"))},
                       {tokenKey, BoxValue(std::monostate{})}}
        << whole << End::Whole;
    // Damage cuts the file exactly at the damaged frame, in the middle as at the end.
    QTest::newRow("wrong-crc-middle")
        << "wrong-crc-middle" << QList<Held>{withUser} << firstFrame << End::Damage;
    QTest::newRow("cut-last-frame") << "cut-last-frame" << QList<Held>{withUser} << firstFrame
                                    << End::Damage;
    // An error leaves nothing usable: no frames and a good length of 0, with the damage text
    // empty.
    QTest::newRow("corrected-bad-key-type")
        << "corrected-bad-key-type" << QList<Held>{} << qint64(0) << End::Error;
}

void TestFuzzReplay::seedYieldsWhatItHolds()
{
    QFETCH(QString, seed);
    QFETCH(QList<Held>, frames);
    QFETCH(qint64, goodLength);
    QFETCH(End, end);

    const QByteArray input = read(QDir(QStringLiteral(TOKENBOX_FUZZ_CORPUS)).filePath(seed));
    // An input is not the bare box, since frameData() derives the scanned bytes from it. Even the
    // seed named "empty" therefore needs content, and a missing seed fails here.
    QVERIFY(!input.isEmpty());
    const QByteArray data = mivo::tokenbox::fuzz::frameData(input);
    const FrameScan scan = scanFrames(data);

    // -1 becomes the size of what frameData() returned, not of the seed file.
    QCOMPARE(scan.goodLength, goodLength < 0 ? qint64(data.size()) : goodLength);
    // Both flags are compared in both directions, so a Whole row fails if either text is set, and
    // damage cannot pass for an error.
    QCOMPARE(!scan.damage.isEmpty(), end == End::Damage);
    QCOMPARE(!scan.error.isEmpty(), end == End::Error);
    // Has to precede the loop: a mismatch returns here, which keeps the index valid for both
    // lists.
    QCOMPARE(qsizetype(scan.frames.size()), frames.size());
    for (qsizetype i = 0; i < frames.size(); ++i) {
        QVERIFY2(scan.frames[std::size_t(i)].key == frames[i].key, qPrintable(QString::number(i)));
        QVERIFY2(scan.frames[std::size_t(i)].value == frames[i].value,
                 qPrintable(QString::number(i)));
    }
}

QTEST_GUILESS_MAIN(TestFuzzReplay)
#include "tst_fuzzreplay.moc"
