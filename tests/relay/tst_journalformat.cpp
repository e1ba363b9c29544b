// The journal's lines without a file: entries that check out by their CRC but say nothing the
// journal writes, and every prefix of a journal (a write cut anywhere) reading back as a prefix
// of its entries.

#include <journalformat.h>

#include <QTest>

using namespace mivo::relay;

namespace
{

// Payload fields are separated by single spaces, so a name that holds a space itself must come
// back whole. The header carries this one, and the record "a b" below does the same for an entry.
const QString account = QStringLiteral("uid/with space");
constexpr qint64 session = 7;

// Puts the header first and then one line for each payload, so the payload at index i stands on
// line i + 2, counting from 1. The payloads are not checked here: malformed ones get a good CRC
// too, which lets a test reach the judgement of what an entry says.
QByteArray journalOf(const QList<QByteArray>& payloads)
{
    QByteArray bytes = JournalFormat::line(JournalFormat::headerPayload(account, session));
    for (const QByteArray& payload : payloads)
        bytes += JournalFormat::line(payload);
    return bytes;
}

// What a journal says, in one line for comparing.
QString describe(const std::optional<JournalContents>& contents)
{
    // An unusable journal gets a word of its own, so it cannot be mistaken for a usable one
    // without entries, which gives "|none".
    if (!contents)
        return QStringLiteral("unusable");
    QStringList records;
    // A key is the name, a space and the sequence number: recordPayload("a b", 5, true) comes out
    // as "a b 5+". The sign tells whether the key is also in linesHad.
    for (const QByteArray& key : contents->records)
        records << QString::fromUtf8(key) + (contents->linesHad.contains(key) ? u'+' : u'-');
    // Sorted so that the text does not depend on the order in which the container gives its keys.
    records.sort();
    QString onlyNew = QStringLiteral("none");
    if (contents->onlyNew)
        onlyNew = QStringLiteral("%1/%2").arg(contents->onlyNew->answeredAt).arg(
            contents->onlyNew->cutOff ? QString::number(*contents->onlyNew->cutOff)
                                      : QStringLiteral("?"));
    return records.join(u',') + u'|' + onlyNew;
}

} // namespace

class TestJournalFormat : public QObject
{
    Q_OBJECT
private slots:
    void entries_data();
    void entries();
    void everyPrefixIsAPrefixOfItsEntries();
    void headerOfAnotherJournal();
};

// Each row's entries carry a good CRC: what they say is what is judged.
void TestJournalFormat::entries_data()
{
    QTest::addColumn<QList<QByteArray>>("payloads");
    QTest::addColumn<QString>("reads");

    QTest::newRow("records had and passed")
        << QList<QByteArray>{JournalFormat::recordPayload("a b", 5, true),
                             JournalFormat::recordPayload("c", -1, false)}
        << QStringLiteral("a b 5+,c -1-|none");
    // "Y" ends what "N" began: the answer and its cut-off are gone, while the record between them
    // stays.
    QTest::newRow("an answer, its cut-off, then Yes")
        << QList<QByteArray>{"N 100", "C 90", "S x 1", "Y"} << QStringLiteral("x 1+|none");
    QTest::newRow("an answer whose cut-off is not known yet")
        << QList<QByteArray>{"N 100"} << QStringLiteral("|100/?");
    // The second "N" starts afresh, so the cut-off 90 of the first answer does not carry over and
    // shows as "?".
    QTest::newRow("a later answer stands") << QList<QByteArray>{"N 100", "C 90", "Y", "N 200"}
                                           << QStringLiteral("|200/?");
    const QString unusable = QStringLiteral("unusable");
    // An unknown or lower-case letter, a field missing, empty, not a number or one too many, and a
    // space at the end: each makes the whole journal unusable, not just its own line.
    for (const char* bad : {"X a 1", "S", "S  1", "S a", "S a b", "S a 1 2", "s a 1", "N", "N x",
                            "N 1 2", "Y 1", "", " ", "S a 1 "})
        QTest::addRow("bad entry \"%s\"", bad) << QList<QByteArray>{bad} << unusable;
    // A cut-off is accepted only while an answer stands that has none yet. This row has no answer,
    // the next has a cut-off already, and in the one after it "Y" has ended the answer.
    QTest::newRow("a cut-off without an answer") << QList<QByteArray>{"C 90"} << unusable;
    QTest::newRow("a second cut-off") << QList<QByteArray>{"N 100", "C 90", "C 95"} << unusable;
    QTest::newRow("a cut-off after Yes") << QList<QByteArray>{"N 100", "Y", "C 95"} << unusable;
    QTest::newRow("a bad entry after good ones")
        << QList<QByteArray>{"S a 1", "P b 2", "Q c 3"} << unusable;
}

void TestJournalFormat::entries()
{
    QFETCH(QList<QByteArray>, payloads);
    QFETCH(QString, reads);

    JournalFormat::Fault fault;
    const auto contents = JournalFormat::parse(journalOf(payloads), account, session, &fault);
    QCOMPARE(describe(contents), reads);
    // An unusable one says which line: the first that is no entry (every CRC was good).
    if (!contents) {
        // Finds the expected line by reading the payloads one by one into the same contents, since
        // whether a "C" is good depends on the entries before it. The loop has no bound of its
        // own: it ends because an unusable journal has a payload that readEntry refuses.
        qsizetype bad = 0;
        JournalContents sofar;
        while (JournalFormat::readEntry(payloads.at(bad), sofar))
            ++bad;
        // One is added for the header line and one because lines count from 1.
        QCOMPARE(fault.line, bad + 2);
        QCOMPARE(fault.reason, QStringLiteral("it is no entry the journal writes there"));
    }
}

// A write cut at any byte (a crash, a power cut) leaves the entries before the cut, never
// something else; a line whose CRC does not match is damage, not a torn end.
void TestJournalFormat::everyPrefixIsAPrefixOfItsEntries()
{
    // Records alternate with the entries that change the answer, so cuts fall in each state: no
    // answer, an answer without a cut-off, one with it, and after the resend.
    const QList<QByteArray> payloads{JournalFormat::recordPayload("first", 1, true),
                                     JournalFormat::onlyNewPayload(1000),
                                     JournalFormat::recordPayload("second", 2, false),
                                     JournalFormat::cutOffPayload(900),
                                     JournalFormat::recordPayload("th%rd", 3, true),
                                     JournalFormat::resendOldPayload(),
                                     JournalFormat::recordPayload("fourth", 4, true)};
    const QByteArray whole = journalOf(payloads);
    // Both ends are included: cut 0 is the empty journal, and the last cut is the whole one.
    for (qsizetype cut = 0; cut <= whole.size(); ++cut) {
        const QByteArray prefix = whole.first(cut);
        // Only lines ended by a newline count, and the first is the header. With one line the
        // expected journal has no entries; with none there is no header, and the journal is
        // unusable.
        const qsizetype lines = prefix.count('\n');
        const auto contents = JournalFormat::parse(prefix, account, session);
        const QString expected =
            lines == 0 ? QStringLiteral("unusable")
                       : describe(JournalFormat::parse(journalOf(payloads.first(lines - 1)),
                                                       account, session));
        QVERIFY2(describe(contents) == expected,
                 qPrintable(QStringLiteral("cut at %1: %2, want %3")
                                .arg(cut)
                                .arg(describe(contents), expected)));
        // validBytes ends just after the last newline and leaves out the torn piece behind it.
        if (contents)
            QCOMPARE(contents->validBytes, prefix.lastIndexOf('\n') + 1);
    }
    // One byte changed anywhere in a whole line: the journal is damaged, whichever line.
    for (qsizetype at = 0; at < whole.size(); ++at) {
        // Newlines are left alone because a change to the last one makes a torn end, which still
        // reads back as a usable prefix.
        if (whole.at(at) == '\n')
            continue;
        QByteArray changed = whole;
        // An "x" becomes "y", so the byte differs whatever it was before.
        changed[at] = changed.at(at) == 'x' ? 'y' : 'x';
        JournalFormat::Fault fault;
        QCOMPARE(describe(JournalFormat::parse(changed, account, session, &fault)),
                 QStringLiteral("unusable"));
        const qsizetype line = whole.first(at).count('\n') + 1;
        QVERIFY2(fault.line == line, qPrintable(QStringLiteral("byte %1: line %2, said %3")
                                                    .arg(at)
                                                    .arg(line)
                                                    .arg(fault.line)));
        // The offset is where the damaged line starts, not the changed byte. In the header
        // lastIndexOf gives -1, and the offset is 0.
        QCOMPARE(fault.offset, whole.first(at).lastIndexOf('\n') + 1);
    }
}

void TestJournalFormat::headerOfAnotherJournal()
{
    const QByteArray bytes = journalOf({JournalFormat::recordPayload("a", 1, true)});
    // The same bytes are accepted first, so the refusals below come from the account or session
    // asked for.
    QVERIFY(JournalFormat::parse(bytes, account, session));
    JournalFormat::Fault fault;
    QVERIFY(!JournalFormat::parse(bytes, account + u'x', session, &fault));
    QCOMPARE(fault.line, 1);
    QCOMPARE(fault.reason, QStringLiteral("the header names another account or session"));
    QVERIFY(!JournalFormat::parse(bytes, account, session + 1));
    // With no bytes at all the reason is a different one: there is no header to compare.
    QVERIFY(!JournalFormat::parse(QByteArray(), account, session, &fault));
    QCOMPARE(fault.reason, QStringLiteral("the header is missing or torn"));
}

QTEST_GUILESS_MAIN(TestJournalFormat)
#include "tst_journalformat.moc"
