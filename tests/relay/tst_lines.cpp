// The protocol and CSV lines of single time records, byte for byte.

#include <lines.h>

#include <recorddocument.h>

#include <QTest>
#include <limits>

using namespace mivo::relay;
using mivo::cloud::Document;
using mivo::testsupport::RecordDocument;

namespace
{

// The usual record: msgCmd 0, bib 17, sequence 3, channel 1, at 12:33:51.2345.
RecordDocument usual()
{
    // Time counts ten-thousandths of a second: 12:33:51 is 45231 s, and with .2345 that makes
    // 452312345. The lines print a fifth decimal, which is 0 in each expected line.
    return RecordDocument(17).with("inSqn", qint64(3)).with("time", qint64(452312345));
}

// The usual record with one field replaced (or left out, with an invalid QVariant).
Document with(const char* field, const QVariant& value)
{
    return usual().with(field, value);
}

// Passed to with(), this takes the field out of the record, which is a different case from a field
// of the wrong type.
const QVariant missing;

} // namespace

// Lets a test table hold a Document as a column and QFETCH take it out again.
Q_DECLARE_METATYPE(Document)

class TestLines : public QObject
{
    Q_OBJECT
private slots:
    void lines_data();
    void lines();
    void layout();
    void integerTime_data();
    void integerTime();
};

// Both lines, or none for both (empty expected lines).
void TestLines::lines_data()
{
    QTest::addColumn<Document>("record");
    QTest::addColumn<QByteArray>("protocol");
    QTest::addColumn<QByteArray>("csv");

    // Numbers are padded with spaces to 4 for bib and inSqn and to 2 for chN, and the day count
    // with zeros to 5. A tab, a carriage return and a newline end both lines.
    QTest::newRow("usual record") << with("msgCmd", qint64(0))
                                  << QByteArray("TN   17    3  1 12:33:51.23450 00000\t\r\n")
                                  << QByteArray("TN,  17,   3, 1,12:33:51.23450,00000\t\r\n");

    // Time of day and day count.
    QTest::newRow("last unit of a day") << with("time", qint64(863999999))
                                        << QByteArray("TN   17    3  1 23:59:59.99990 00000\t\r\n")
                                        << QByteArray("TN,  17,   3, 1,23:59:59.99990,00000\t\r\n");
    // A day is 24 * 3600 * 10000 = 864000000 units. One unit less, in the row above, is still day
    // 0.
    QTest::newRow("one day") << with("time", qint64(864000000))
                             << QByteArray("TN   17    3  1 00:00:00.00000 00001\t\r\n")
                             << QByteArray("TN,  17,   3, 1,00:00:00.00000,00001\t\r\n");
    // Less one day, 136000000 units are left: 13600 s, or 3 h 46 min 40 s.
    QTest::newRow("a day and some hours")
        << with("time", qint64(1000000000))
        << QByteArray("TN   17    3  1 03:46:40.00000 00001\t\r\n")
        << QByteArray("TN,  17,   3, 1,03:46:40.00000,00001\t\r\n");
    QTest::newRow("time 0") << with("time", qint64(0))
                            << QByteArray("TN   17    3  1 00:00:00.00000 00000\t\r\n")
                            << QByteArray("TN,  17,   3, 1,00:00:00.00000,00000\t\r\n");
    // 86400000000000 / 864000000 is 100000 days. The count takes a sixth digit and the line grows
    // by one character.
    QTest::newRow("days wider than five digits")
        << with("time", qint64(86400000000000))
        << QByteArray("TN   17    3  1 00:00:00.00000 100000\t\r\n")
        << QByteArray("TN,  17,   3, 1,00:00:00.00000,100000\t\r\n");

    // Negative time: quotients truncate toward zero, remainders are made non-negative.
    QTest::newRow("time -1") << with("time", qint64(-1))
                             << QByteArray("TN   17    3  1 00:00:00.99990 00000\t\r\n")
                             << QByteArray("TN,  17,   3, 1,00:00:00.99990,00000\t\r\n");
    // The second is -1 and becomes 59, but nothing is borrowed from the minutes: they and the days
    // truncate to 0. The result is not the clock time one second before midnight.
    QTest::newRow("time -1 s") << with("time", qint64(-10000))
                               << QByteArray("TN   17    3  1 00:00:59.00000 00000\t\r\n")
                               << QByteArray("TN,  17,   3, 1,00:00:59.00000,00000\t\r\n");
    QTest::newRow("time -1 h") << with("time", qint64(-36000000))
                               << QByteArray("TN   17    3  1 23:00:00.00000 00000\t\r\n")
                               << QByteArray("TN,  17,   3, 1,23:00:00.00000,00000\t\r\n");
    // The sign takes one of the five places of the day count, and zeros fill the rest.
    QTest::newRow("time -1 day") << with("time", qint64(-864000000))
                                 << QByteArray("TN   17    3  1 00:00:00.00000 -0001\t\r\n")
                                 << QByteArray("TN,  17,   3, 1,00:00:00.00000,-0001\t\r\n");
    // Each part is corrected on its own: the remainders are -5808 units, -17 s, -31 min and -17 h,
    // which give .4192, 43, 29 and 7. Negating the time first would not work here, since the
    // lowest qint64 has no positive counterpart.
    QTest::newRow("lowest time") << with("time", std::numeric_limits<qint64>::min())
                                 << QByteArray("TN   17    3  1 07:29:43.41920 -10675199116\t\r\n")
                                 << QByteArray("TN,  17,   3, 1,07:29:43.41920,-10675199116\t\r\n");

    // Wide and negative numbers: never cut, the sign next to the digits.
    QTest::newRow("bib of five digits")
        << with("bib", qint64(12345)) << QByteArray("TN 12345    3  1 12:33:51.23450 00000\t\r\n")
        << QByteArray("TN,12345,   3, 1,12:33:51.23450,00000\t\r\n");
    // A number wider than its field pushes the rest of the line to the right, so a reader cannot
    // count on fixed columns here.
    QTest::newRow("chN of three digits")
        << with("chN", qint64(123)) << QByteArray("TN   17    3 123 12:33:51.23450 00000\t\r\n")
        << QByteArray("TN,  17,   3,123,12:33:51.23450,00000\t\r\n");
    QTest::newRow("inSqn -2") << with("inSqn", qint64(-2))
                              << QByteArray("TN   17   -2  1 12:33:51.23450 00000\t\r\n")
                              << QByteArray("TN,  17,  -2, 1,12:33:51.23450,00000\t\r\n");
    // "-1" just fills the two places, while "-10" in the next row needs a third.
    QTest::newRow("chN -1") << with("chN", qint64(-1))
                            << QByteArray("TN   17    3 -1 12:33:51.23450 00000\t\r\n")
                            << QByteArray("TN,  17,   3,-1,12:33:51.23450,00000\t\r\n");
    QTest::newRow("chN -10") << with("chN", qint64(-10))
                             << QByteArray("TN   17    3 -10 12:33:51.23450 00000\t\r\n")
                             << QByteArray("TN,  17,   3,-10,12:33:51.23450,00000\t\r\n");
    QTest::newRow("lowest bib")
        << with("bib", std::numeric_limits<qint64>::min())
        << QByteArray("TN -9223372036854775808    3  1 12:33:51.23450 00000\t\r\n")
        << QByteArray("TN,-9223372036854775808,   3, 1,12:33:51.23450,00000\t\r\n");

    // The longest line there is: every number at its lowest, each with its sign.
    constexpr qint64 lowest = std::numeric_limits<qint64>::min();
    // This comes to 96 characters against the usual 39, which any buffer of fixed size would have
    // to hold. The explicit Document gives the cell the type its column was declared with, as Qt
    // Test requires.
    QTest::newRow("every number at its lowest")
        << Document(usual()
                        .with("bib", lowest)
                        .with("inSqn", lowest)
                        .with("chN", lowest)
                        .with("time", lowest))
        << QByteArray("TN -9223372036854775808 -9223372036854775808 -9223372036854775808 "
                      "07:29:43.41920 -10675199116\t\r\n")
        << QByteArray("TN,-9223372036854775808,-9223372036854775808,-9223372036854775808,"
                      "07:29:43.41920,-10675199116\t\r\n");

    // Cut to 32 bits, this bib would turn into 0.
    QTest::newRow("bib beyond 32 bits")
        << with("bib", qint64(1) << 32)
        << QByteArray("TN 4294967296    3  1 12:33:51.23450 00000\t\r\n")
        << QByteArray("TN,4294967296,   3, 1,12:33:51.23450,00000\t\r\n");
    // One below the lowest 32-bit integer: cut to that width it would come out as the positive
    // 2147483647.
    QTest::newRow("inSqn below 32 bits")
        << with("inSqn", qint64(-2147483649))
        << QByteArray("TN   17 -2147483649  1 12:33:51.23450 00000\t\r\n")
        << QByteArray("TN,  17,-2147483649, 1,12:33:51.23450,00000\t\r\n");

    // Integers of other widths, and fields the line does not use.
    QTest::newRow("bib a 32-bit int") << with("bib", int(17))
                                      << QByteArray("TN   17    3  1 12:33:51.23450 00000\t\r\n")
                                      << QByteArray("TN,  17,   3, 1,12:33:51.23450,00000\t\r\n");
    // Unsigned integers are accepted as long as the value fits a qint64.
    QTest::newRow("time unsigned") << with("time", qulonglong(452312345))
                                   << QByteArray("TN   17    3  1 12:33:51.23450 00000\t\r\n")
                                   << QByteArray("TN,  17,   3, 1,12:33:51.23450,00000\t\r\n");
    // One more than the highest qint64. There is no line at all, rather than one with a time
    // wrapped around to the negative.
    QTest::newRow("time unsigned beyond 63 bits")
        << with("time", qulonglong(1) << 63) << QByteArray() << QByteArray();
    // A field the lines have no place for is ignored and does not make the record invalid.
    QTest::newRow("another field") << with("note", QStringLiteral("late"))
                                   << QByteArray("TN   17    3  1 12:33:51.23450 00000\t\r\n")
                                   << QByteArray("TN,  17,   3, 1,12:33:51.23450,00000\t\r\n");

    // msgCmd: only a number equal to 0 gives a line.
    QTest::newRow("msgCmd 0.0") << with("msgCmd", 0.0)
                                << QByteArray("TN   17    3  1 12:33:51.23450 00000\t\r\n")
                                << QByteArray("TN,  17,   3, 1,12:33:51.23450,00000\t\r\n");
    QTest::newRow("msgCmd 1") << with("msgCmd", qint64(1)) << QByteArray() << QByteArray();
    // Converted to an integer before the comparison, 0.5 would truncate to 0 and wrongly give a
    // line.
    QTest::newRow("msgCmd 0.5") << with("msgCmd", 0.5) << QByteArray() << QByteArray();
    // A QVariant would convert this text, like the false in the row below, to the number 0. The
    // type has to be checked before the value.
    QTest::newRow("msgCmd text 0")
        << with("msgCmd", QStringLiteral("0")) << QByteArray() << QByteArray();
    QTest::newRow("msgCmd false") << with("msgCmd", false) << QByteArray() << QByteArray();
    QTest::newRow("msgCmd missing") << with("msgCmd", missing) << QByteArray() << QByteArray();

    // bib, inSqn and chN must be integers.
    QTest::newRow("bib missing") << with("bib", missing) << QByteArray() << QByteArray();
    // A double is refused even when it holds a whole number. msgCmd is looser: there 0.0 counts as
    // 0.
    QTest::newRow("bib 17.0") << with("bib", 17.0) << QByteArray() << QByteArray();
    QTest::newRow("bib text") << with("bib", QStringLiteral("17")) << QByteArray() << QByteArray();
    // QVariant would convert true to 1, so asking only whether the value converts is not enough
    // here.
    QTest::newRow("bib true") << with("bib", true) << QByteArray() << QByteArray();
    QTest::newRow("inSqn missing") << with("inSqn", missing) << QByteArray() << QByteArray();
    QTest::newRow("inSqn 3.0") << with("inSqn", 3.0) << QByteArray() << QByteArray();
    QTest::newRow("inSqn text") << with("inSqn", QStringLiteral("3")) << QByteArray()
                                << QByteArray();
    QTest::newRow("chN missing") << with("chN", missing) << QByteArray() << QByteArray();
    QTest::newRow("chN 1.0") << with("chN", 1.0) << QByteArray() << QByteArray();
    QTest::newRow("chN text") << with("chN", QStringLiteral("1")) << QByteArray() << QByteArray();
    // A list is refused even when its single element would be a valid channel.
    QTest::newRow("chN list") << with("chN", QVariantList{qint64(1)}) << QByteArray()
                              << QByteArray();

    // A time that is not an integer gives none as well, whatever msgCmd says.
    QTest::newRow("time missing") << with("time", missing) << QByteArray() << QByteArray();
    // The same number as in the usual record, but stored as a double: the type alone decides.
    QTest::newRow("time double") << with("time", 452312345.0) << QByteArray() << QByteArray();
    QTest::newRow("time text") << with("time", QStringLiteral("452312345")) << QByteArray()
                               << QByteArray();
    // Two reasons for no line at once, here and in the next row: neither the wrong time nor the
    // msgCmd may hide the other and let a line through.
    QTest::newRow("time double, msgCmd 1")
        << Document(usual().with("msgCmd", qint64(1)).with("time", 452312345.0)) << QByteArray()
        << QByteArray();
    QTest::newRow("time missing, msgCmd missing")
        << Document(usual().with("msgCmd", missing).with("time", missing)) << QByteArray()
        << QByteArray();
}

void TestLines::lines()
{
    QFETCH(Document, record);
    QFETCH(QByteArray, protocol);
    QFETCH(QByteArray, csv);

    const std::optional<QByteArray> protocolLine = convertDocToMivoProtocol(record);
    const std::optional<QByteArray> csvLine = convertDocToCsv(record);
    // Whether there is a line at all is compared first. An empty expected value means none, so a
    // line that is present but empty fails here as well.
    QCOMPARE(protocolLine.has_value(), !protocol.isEmpty());
    QCOMPARE(csvLine.has_value(), !csv.isEmpty());
    if (protocolLine)
        QCOMPARE(*protocolLine, protocol);
    if (csvLine)
        QCOMPARE(*csvLine, csv);
}

// Values within their fields give 39 characters; the CSV line differs only in its separators.
void TestLines::layout()
{
    // bib and chN fill their fields to the last place, and time 1 is the smallest step, shown as
    // .00010. One digit more in either number would make the line longer than 39.
    const Document doc = RecordDocument(9999)
                             .with("inSqn", qint64(0))
                             .with("chN", qint64(99))
                             .with("time", qint64(1));
    const QByteArray protocol = *convertDocToMivoProtocol(doc);
    const QByteArray csv = *convertDocToCsv(doc);
    QCOMPARE(protocol, QByteArray("TN 9999    0 99 00:00:00.00010 00000\t\r\n"));
    QCOMPARE(protocol.size(), 39);
    QCOMPARE(csv.size(), 39);
    for (qsizetype i = 0; i < protocol.size(); ++i) {
        // The separators follow "TN" (0-1), bib (3-6), inSqn (8-11), chN (13-14) and the time
        // (16-29). The day count takes 31-35, and the last three characters end the line.
        const bool separator = i == 2 || i == 7 || i == 12 || i == 15 || i == 30;
        QCOMPARE(csv.at(i), separator ? ',' : protocol.at(i));
        // Checks the protocol line too, so that a wrong index in the list above cannot pass just
        // because the CSV line has a comma there.
        if (separator)
            QCOMPARE(protocol.at(i), ' ');
    }
}

void TestLines::integerTime_data()
{
    QTest::addColumn<QVariant>("time");
    QTest::addColumn<bool>("isInteger");

    // Only the type decides, not the sign or whether the value could be converted: the double and
    // the text below hold the same number and are refused.
    QTest::newRow("integer") << QVariant(qint64(452312345)) << true;
    QTest::newRow("negative") << QVariant(qint64(-1)) << true;
    QTest::newRow("missing") << QVariant() << false;
    QTest::newRow("double") << QVariant(452312345.0) << false;
    QTest::newRow("text") << QVariant(QStringLiteral("452312345")) << false;
    QTest::newRow("bool") << QVariant(true) << false;
}

void TestLines::integerTime()
{
    QFETCH(QVariant, time);
    QFETCH(bool, isInteger);

    // The full name is needed: inside this class a plain integerTime would find the test method of
    // that name, not the function under test.
    const std::optional<qint64> t = mivo::relay::integerTime(with("time", time));
    QCOMPARE(t.has_value(), isInteger);
    // Without an integer there is no value to take out of the optional.
    if (isInteger)
        QCOMPARE(*t, time.toLongLong());
}

QTEST_GUILESS_MAIN(TestLines)
#include "tst_lines.moc"
