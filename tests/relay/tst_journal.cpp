// The relay journal on disk: what a later run may trust, and what it must not.

#include "journal.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace mivo::relay;

namespace
{

// Ids as Firestore allows them: anything but a slash.
const QList<QByteArray> ids{"bib1", "a b", "line\nbreak", "100% sure", "\xc3\xbcn\xc3\xaf"};

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

QSet<QByteArray> idSet(const QList<QByteArray>& list)
{
    return QSet<QByteArray>(list.begin(), list.end());
}

} // namespace

class TestJournal : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void whatIsTrusted_data();
    void whatIsTrusted();
    void continuingDropsATornTail();
    void entriesReachTheFileWithoutClosing();
    void privateToItsOwner();

private:
    JournalPlace place(const QString& account = QStringLiteral("alice"), qint64 session = 7) const
    {
        return {m_dir->path(), account, session};
    }
    bool writeJournal(const JournalPlace& at, const QList<QByteArray>& entries)
    {
        RelayJournal journal;
        if (!journal.open(at, true))
            return false;
        for (const QByteArray& id : entries)
            journal.append(id);
        journal.close();
        return true;
    }

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestJournal::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestJournal::whatIsTrusted_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("usable");
    QTest::addColumn<int>("entries"); // how many of `ids` it gives, from the first

    QTest::newRow("as written") << "" << true << 5;
    QTest::newRow("a torn last entry") << "torn" << true << 5;
    QTest::newRow("zeros after a power cut") << "zeros" << true << 5;
    QTest::newRow("the last entry cut short") << "cut" << true << 4;
    QTest::newRow("only its header") << "header only" << true << 0;
    QTest::newRow("an entry damaged") << "flip entry" << false << 0;
    QTest::newRow("a checksum damaged") << "flip checksum" << false << 0;
    QTest::newRow("the header damaged") << "flip header" << false << 0;
    QTest::newRow("a torn header") << "torn header" << false << 0;
    QTest::newRow("empty") << "empty" << false << 0;
    QTest::newRow("missing") << "missing" << false << 0;
    QTest::newRow("another account's, under this name") << "account" << false << 0;
    QTest::newRow("another session's, under this name") << "session" << false << 0;
}

void TestJournal::whatIsTrusted()
{
    QFETCH(QString, change);
    QFETCH(bool, usable);
    QFETCH(int, entries);

    const QString path = place().filePath();
    QVERIFY(writeJournal(place(), change == "header only" ? QList<QByteArray>{} : ids));
    QByteArray bytes = readAll(path);
    const qsizetype headerEnd = bytes.indexOf('\n') + 1;
    if (change == "torn")
        bytes += "bib9 1234";
    else if (change == "zeros")
        bytes += QByteArray(4096, '\0');
    else if (change == "cut")
        bytes.chop(3);
    else if (change == "flip entry")
        bytes[headerEnd + 1] = 'X';
    else if (change == "flip checksum")
        bytes[bytes.indexOf('\n', headerEnd) - 1] ^= 1;
    else if (change == "flip header")
        bytes[3] = 'X';
    else if (change == "torn header")
        bytes.truncate(headerEnd - 2);
    else if (change == "empty")
        bytes.clear();
    QVERIFY(writeAll(path, bytes));
    if (change == "missing")
        QVERIFY(QFile::remove(path));
    // Another account's or session's journal put where this one belongs.
    if (change == "account" || change == "session") {
        const JournalPlace other = change == "account" ? place(QStringLiteral("bob"))
                                                       : place(QStringLiteral("alice"), 8);
        QVERIFY(writeJournal(other, ids));
        QVERIFY(QFile::remove(path));
        QVERIFY(QFile::rename(other.filePath(), path));
    }

    const std::optional<JournalContents> read = RelayJournal::read(place());
    QCOMPARE(read.has_value(), usable);
    if (read)
        QCOMPARE(read->ids, idSet(ids.first(entries)));
}

void TestJournal::continuingDropsATornTail()
{
    QVERIFY(writeJournal(place(), ids.first(2)));
    const QString path = place().filePath();
    QByteArray bytes = readAll(path);
    QVERIFY(writeAll(path, bytes + "half an ent"));

    const std::optional<JournalContents> before = RelayJournal::read(place());
    QVERIFY(before);
    QCOMPARE(before->validBytes, bytes.size());
    RelayJournal journal;
    QVERIFY(journal.open(place(), false, before->validBytes));
    journal.append("later");
    journal.close();

    const std::optional<JournalContents> after = RelayJournal::read(place());
    QVERIFY(after);
    QCOMPARE(after->ids, idSet(ids.first(2)) + QSet<QByteArray>{"later"});
    QVERIFY(!readAll(path).contains("half"));

    // Other journals are left alone when one is dropped.
    QVERIFY(writeJournal(place(QStringLiteral("alice"), 8), ids));
    RelayJournal::remove(place());
    QVERIFY(!RelayJournal::read(place()));
    QVERIFY(RelayJournal::read(place(QStringLiteral("alice"), 8)));
}

// A crash loses at most what came in the last moment: entries are written out by themselves.
void TestJournal::entriesReachTheFileWithoutClosing()
{
    RelayJournal journal;
    QVERIFY(journal.open(place(), true));
    QVERIFY(RelayJournal::read(place())); // the header is there at once
    journal.append("bib1");
    journal.append("bib2");
    QTRY_COMPARE(RelayJournal::read(place()).value_or(JournalContents{}).ids,
                 (QSet<QByteArray>{"bib1", "bib2"}));
    QCOMPARE(journal.appended(), 2);
}

void TestJournal::privateToItsOwner()
{
    const JournalPlace inNewFolder{m_dir->filePath(QStringLiteral("data")), QStringLiteral("alice"),
                                   7};
    QVERIFY(writeJournal(inNewFolder, ids));
    const auto owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    QCOMPARE(QFile::permissions(inNewFolder.filePath()) & ~(owner | QFileDevice::ReadUser |
                                                           QFileDevice::WriteUser),
             QFileDevice::Permissions());
    QCOMPARE(QFile::permissions(inNewFolder.directory) &
                 (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::ExeOther),
             QFileDevice::Permissions());
    // Its name gives away neither the account nor anything the account could steer.
    QVERIFY(!QFileInfo(inNewFolder.filePath()).fileName().contains(QStringLiteral("alice")));
    const JournalPlace odd{m_dir->path(), QStringLiteral("../../etc/x"), 7};
    QCOMPARE(QFileInfo(odd.filePath()).absolutePath(), QFileInfo(m_dir->path()).absoluteFilePath());
}

QTEST_GUILESS_MAIN(TestJournal)
#include "tst_journal.moc"
