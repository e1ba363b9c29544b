// The relay journal on disk: what a later run may trust, and what it must not.

#include <journal.h>

#include <testfiles.h>

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <optional>

#ifdef Q_OS_LINUX
#include <dlfcn.h>
#endif

using namespace mivo::relay;
using mivo::testsupport::contentOf;
using mivo::testsupport::writeFile;

namespace
{

// What this process asked the system to put on the disk: each file as it was at its last sync,
// by its path. A power cut leaves at least that of it.
QHash<QString, QByteArray> onDisk;

} // namespace

#ifdef Q_OS_LINUX
// The journal syncs through fdatasync(); this one notes what the file held when it was synced.
extern "C" int fdatasync(int fd)
{
    using Sync = int (*)(int);
    static const auto real = reinterpret_cast<Sync>(::dlsym(RTLD_NEXT, "fdatasync"));
    const int result = real(fd);
    if (result == 0) {
        const QString path = QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(fd));
        onDisk.insert(path, contentOf(path));
    }
    return result;
}
#endif

namespace
{

// Ids as Firestore allows them: anything but a slash.
const QList<QByteArray> ids{"bib1", "a b", "line\nbreak", "100% sure", "\xc3\xbcn\xc3\xaf"};

// When the service created the `i`th record written by a test.
qint64 createdAt(qsizetype i)
{
    return 1765000000000000 + i;
}

QSet<QByteArray> keys(const QList<QByteArray>& list)
{
    QSet<QByteArray> set;
    for (qsizetype i = 0; i < list.size(); ++i)
        set.insert(RelayJournal::recordKey(list[i], createdAt(i)));
    return set;
}

bool writeJournal(const JournalPlace& at, const QList<QByteArray>& entries)
{
    RelayJournal journal;
    if (!journal.open(at, true))
        return false;
    for (qsizetype i = 0; i < entries.size(); ++i)
        journal.append(entries[i], createdAt(i), i % 2 == 0);
    journal.close();
    return true;
}

qsizetype headerEnd(const QByteArray& journal)
{
    return journal.indexOf('\n') + 1;
}

// What becomes of the journal's file at a place before it is read.
using Change = std::function<void(const JournalPlace& at)>;

Change edited(std::function<void(QByteArray&)> edit)
{
    return [edit](const JournalPlace& at) {
        QByteArray bytes = contentOf(at.filePath());
        edit(bytes);
        QVERIFY(writeFile(at.filePath(), bytes));
    };
}

// The journal of `ids` kept for another place, put where this one belongs.
Change anotherJournal(std::function<void(JournalPlace&)> elsewhere)
{
    return [elsewhere](const JournalPlace& at) {
        JournalPlace other = at;
        elsewhere(other);
        QVERIFY(writeJournal(other, ids));
        QVERIFY(QFile::remove(at.filePath()));
        QVERIFY(QFile::rename(other.filePath(), at.filePath()));
    };
}

const Change unchanged = edited([](QByteArray&) {});

} // namespace

Q_DECLARE_METATYPE(Change)

class TestJournal : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void whatIsTrusted_data();
    void whatIsTrusted();
    void answersReadBack_data();
    void answersReadBack();
    void continuingDropsATornTail();
    void entriesReachTheFileWithoutClosing();
    void privateToItsOwner();
    void linksAndSecondWritersRefused();
    void recallIsOnTheDiskAtOnce();

private:
    JournalPlace place(const QString& account = QStringLiteral("alice"), qint64 session = 7) const
    {
        return {m_dir->path(), account, session};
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
    QTest::addColumn<int>("written"); // how many of `ids`
    QTest::addColumn<Change>("change");
    QTest::addColumn<bool>("usable");
    QTest::addColumn<int>("entries"); // how many of `ids` it gives, from the first

    QTest::newRow("as written") << 5 << unchanged << true << 5;
    QTest::newRow("a torn last entry")
        << 5 << edited([](QByteArray& b) { b += "bib9 1234"; }) << true << 5;
    QTest::newRow("zeros after a power cut")
        << 5 << edited([](QByteArray& b) { b += QByteArray(4096, '\0'); }) << true << 5;
    QTest::newRow("the last entry cut short")
        << 5 << edited([](QByteArray& b) { b.chop(3); }) << true << 4;
    QTest::newRow("only its header") << 0 << unchanged << true << 0;
    QTest::newRow("an entry damaged")
        << 5 << edited([](QByteArray& b) { b[headerEnd(b) + 1] = 'X'; }) << false << 0;
    QTest::newRow("a checksum damaged")
        << 5 << edited([](QByteArray& b) { b[b.indexOf('\n', headerEnd(b)) - 1] ^= 1; }) << false
        << 0;
    QTest::newRow("the header damaged")
        << 5 << edited([](QByteArray& b) { b[3] = 'X'; }) << false << 0;
    QTest::newRow("a torn header")
        << 5 << edited([](QByteArray& b) { b.truncate(headerEnd(b) - 2); }) << false << 0;
    QTest::newRow("empty") << 5 << edited([](QByteArray& b) { b.clear(); }) << false << 0;
    QTest::newRow("missing") << 5 << Change([](const JournalPlace& at) {
        QVERIFY(QFile::remove(at.filePath()));
    }) << false << 0;
    QTest::newRow("another account's, under this name")
        << 5 << anotherJournal([](JournalPlace& p) { p.account = QStringLiteral("bob"); }) << false
        << 0;
    QTest::newRow("another session's, under this name")
        << 5 << anotherJournal([](JournalPlace& p) { p.session = 8; }) << false << 0;
}

void TestJournal::whatIsTrusted()
{
    QFETCH(int, written);
    QFETCH(Change, change);
    QFETCH(bool, usable);
    QFETCH(int, entries);

    QVERIFY(writeJournal(place(), ids.first(written)));
    change(place());
    if (QTest::currentTestFailed())
        return;

    const std::optional<JournalContents> read = RelayJournal::read(place());
    QCOMPARE(read.has_value(), usable);
    if (read) {
        QCOMPARE(read->records, keys(ids.first(entries)));
        QCOMPARE(read->linesHad.size(), (entries + 1) / 2); // every other one went with its line
    }
}

void TestJournal::answersReadBack_data()
{
    // Steps: "R" a record, "N<t>" "No Only New" answered at t, "C<t>" its cut-off, "Y" "Yes".
    // What is read back: "<answered> <cut-off>", "<answered> -" (no cut-off yet), "none" (no
    // "No Only New" holds), "unusable".
    QTest::addColumn<QString>("steps");
    QTest::addColumn<Change>("change");
    QTest::addColumn<QString>("onlyNew");

    QTest::newRow("records only, as earlier journals") << "R R" << unchanged << "none";
    QTest::newRow("No Only New, its cut-off not known yet") << "N5 R" << unchanged << "5 -";
    QTest::newRow("No Only New and its cut-off") << "R N5 R C4 R" << unchanged << "5 4";
    QTest::newRow("a cut-off before every record") << "N5 C-1" << unchanged << "5 -1";
    QTest::newRow("ended by Yes") << "N5 C4 R Y R" << unchanged << "none";
    QTest::newRow("Yes, then No Only New again") << "N5 Y N9 C8" << unchanged << "9 8";
    QTest::newRow("the cut-off torn off")
        << "N5 R C4" << edited([](QByteArray& b) { b.chop(1); }) << "5 -";
    QTest::newRow("an answer damaged")
        << "N5 C4" << edited([](QByteArray& b) { b[b.indexOf("\nN ") + 3] ^= 1; }) << "unusable";
    QTest::newRow("a cut-off without its answer") << "R C4" << unchanged << "unusable";
    QTest::newRow("a cut-off after Yes") << "N5 Y C4" << unchanged << "unusable";
    QTest::newRow("two cut-offs") << "N5 C4 C3" << unchanged << "unusable";
}

// The answers that decide which records are passed are read back as they were given; one that
// does not check out makes the journal unusable like any other entry.
void TestJournal::answersReadBack()
{
    QFETCH(QString, steps);
    QFETCH(Change, change);
    QFETCH(QString, onlyNew);

    const QString path = place().filePath();
    {
        RelayJournal journal;
        QVERIFY(journal.open(place(), true));
        qsizetype record = 0;
        for (const QString& step : steps.split(u' ')) {
            const qint64 size = QFileInfo(path).size();
            const qint64 time = step.mid(1).toLongLong();
            if (step == u"R") {
                journal.append(ids[record], createdAt(record), true);
                ++record;
                continue;
            }
            if (step.startsWith(u'N'))
                journal.appendOnlyNew(time);
            else if (step.startsWith(u'C'))
                journal.appendCutOff(time);
            else
                journal.appendResendOld();
            // An answer is in the file at once, with the records before it.
            QVERIFY(QFileInfo(path).size() > size);
        }
    }
    change(place());
    if (QTest::currentTestFailed())
        return;

    const std::optional<JournalContents> read = RelayJournal::read(place());
    QString got = QStringLiteral("unusable");
    if (read) {
        got = read->onlyNew ? QStringLiteral("%1 %2").arg(read->onlyNew->answeredAt)
                                  .arg(read->onlyNew->cutOff ? QString::number(*read->onlyNew->cutOff)
                                                             : QStringLiteral("-"))
                            : QStringLiteral("none");
        QCOMPARE(read->records.size(), steps.count(u'R'));
    }
    QCOMPARE(got, onlyNew);
}

void TestJournal::continuingDropsATornTail()
{
    QVERIFY(writeJournal(place(), ids.first(2)));
    const QString path = place().filePath();
    QByteArray bytes = contentOf(path);
    QVERIFY(writeFile(path, bytes + "half an ent"));

    const std::optional<JournalContents> before = RelayJournal::read(place());
    QVERIFY(before);
    QCOMPARE(before->validBytes, bytes.size());
    RelayJournal journal;
    QVERIFY(journal.open(place(), false, before->validBytes));
    journal.append("later", 5, true);
    journal.close();

    const std::optional<JournalContents> after = RelayJournal::read(place());
    QVERIFY(after);
    QCOMPARE(after->records,
             keys(ids.first(2)) + QSet<QByteArray>{RelayJournal::recordKey("later", 5)});
    QVERIFY(!contentOf(path).contains("half"));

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
    journal.append("bib1", 1, true);
    journal.append("bib2", 2, false);
    QTRY_COMPARE(RelayJournal::read(place()).value_or(JournalContents{}).records,
                 (QSet<QByteArray>{RelayJournal::recordKey("bib1", 1),
                                   RelayJournal::recordKey("bib2", 2)}));
    QCOMPARE(journal.appended(), 2);
}

void TestJournal::privateToItsOwner()
{
    const JournalPlace inNewFolder{m_dir->filePath(QStringLiteral("data")), QStringLiteral("alice"),
                                   7};
    QVERIFY(writeJournal(inNewFolder, ids));
#ifdef Q_OS_UNIX
    // On Windows the folder is as private as the operator's profile, whose rights it takes.
    const auto owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    QCOMPARE(QFile::permissions(inNewFolder.filePath()) & ~(owner | QFileDevice::ReadUser |
                                                           QFileDevice::WriteUser),
             QFileDevice::Permissions());
    QCOMPARE(QFile::permissions(inNewFolder.directory) &
                 (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::ExeOther),
             QFileDevice::Permissions());
#endif
    // Its name gives away neither the account nor anything the account could steer.
    QVERIFY(!QFileInfo(inNewFolder.filePath()).fileName().contains(QStringLiteral("alice")));
    const JournalPlace odd{m_dir->path(), QStringLiteral("../../etc/x"), 7};
    QCOMPARE(QFileInfo(odd.filePath()).absolutePath(), QFileInfo(m_dir->path()).absoluteFilePath());
}

// A journal that is a link is neither trusted nor written through; a second writer of the same
// journal (another copy of the program) is refused while the first holds it.
void TestJournal::linksAndSecondWritersRefused()
{
    const JournalPlace elsewhere{m_dir->filePath(QStringLiteral("elsewhere")), QStringLiteral("alice"), 7};
    QVERIFY(writeJournal(elsewhere, ids));
    RelayJournal journal;
#ifdef Q_OS_UNIX
    QVERIFY(QFile::link(elsewhere.filePath(), place().filePath()));
    QVERIFY(!RelayJournal::read(place()));
    QVERIFY(!journal.open(place(), true));
    QCOMPARE(RelayJournal::read(elsewhere)->records, keys(ids)); // untouched
    QVERIFY(QFile::remove(place().filePath()));
#else
    // Links the system follows are made by rights an operator does not have (Qt's links there
    // are shortcuts, which nothing follows): the claim is held by a journal that writes.
    QVERIFY(journal.open(place(), true));
#endif
    // One that cannot write keeps its claim until it is closed: no other copy relays meanwhile.
    RelayJournal first;
    QCOMPARE(first.claim(place()), RelayJournal::Claim::HeldByAnotherCopy);
    journal.close();

    QVERIFY(first.open(place(), true));
    RelayJournal second;
    QVERIFY(!second.open(place(), true));
    first.append("bib1", 1, true);
    first.close();
    QVERIFY(second.open(place(), false, RelayJournal::read(place())->validBytes));
    second.append("bib2", 2, true);
    second.close();
    QCOMPARE(RelayJournal::read(place())->linesHad.size(), 2);
}

// A recall undoes entries that may be on the disk already: it is there as soon as it is
// written, or a power cut right after it would leave the records recalled counted as had.
void TestJournal::recallIsOnTheDiskAtOnce()
{
#ifndef Q_OS_LINUX
    QSKIP("what reaches the disk is seen through fdatasync(), on Linux");
#endif
    RelayJournal journal;
    QVERIFY(journal.open(place(), true));
    for (qsizetype i = 0; i < ids.size(); ++i)
        journal.append(ids[i], createdAt(i), true);
    journal.flush(true);
    journal.appendRecalled(ids[0], createdAt(0));
    journal.appendRecalled(ids[1], createdAt(1));
    journal.flush(); // as the relay does after each batch

    const QByteArray afterPowerCut =
        onDisk.value(QFileInfo(place().filePath()).canonicalFilePath());
    const std::optional<JournalContents> read =
        JournalFormat::parse(afterPowerCut, place().account, place().session);
    QVERIFY(read);
    QCOMPARE(read->records, keys(ids) - keys(ids.first(2)));
}

QTEST_GUILESS_MAIN(TestJournal)
#include "tst_journal.moc"
