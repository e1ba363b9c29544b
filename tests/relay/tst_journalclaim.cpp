// Who may keep a session's journal, and what keeps it from being kept: a copy of the program
// that runs holds it and keeps every other out; a folder where no lock can be made (full,
// read-only) is nobody's, and a journal that can no longer be written stops; both say why.

#include <journal.h>

#include <filesizelimit.h>
#include <folderfault.h>
#include <testfiles.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <memory>
#include <optional>

using namespace mivo::relay;
using mivo::testsupport::contentOf;
using mivo::testsupport::FolderFault;
using mivo::testsupport::writeFile;

namespace
{

// Leaves at `lockPath` the lock of a copy of the program that stopped without letting go: as
// this program writes it, naming a process that has ended, or `pid` (a process id in use again
// by then, after a restart).
void leaveStaleLock(const QString& lockPath, qint64 pid = 0)
{
    QByteArray bytes;
    {
        QLockFile lock(lockPath);
        QVERIFY(lock.tryLock(0));
        bytes = contentOf(lockPath);
    }
    if (pid == 0) {
        QProcess ended;
        // This test program, which only lists its tests: a process that ends at once, anywhere.
        ended.start(QCoreApplication::applicationFilePath(), {QStringLiteral("-functions")});
        QVERIFY(ended.waitForStarted());
        pid = ended.processId();
        QVERIFY(ended.waitForFinished());
    }
    QVERIFY(writeFile(lockPath, QByteArray::number(pid) + bytes.mid(bytes.indexOf('\n'))));
}

} // namespace

Q_DECLARE_METATYPE(RelayJournal::Claim)

class TestJournalClaim : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void onlyARunningCopyHoldsIt_data();
    void onlyARunningCopyHoldsIt();
    void stopsWithTheSystemsReason();

private:
    JournalPlace place() const { return {m_dir->path(), QStringLiteral("alice"), 7}; }

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestJournalClaim::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestJournalClaim::onlyARunningCopyHoldsIt_data()
{
    // "held": by another copy; "left": by a copy that stopped; "reused": the same, its process id
    // in use again by a program that runs; "empty": left before anything was written in it
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("fault");      // a FolderFault::Kind; -1: none
    QTest::addColumn<RelayJournal::Claim>("claim");
    QTest::addColumn<QStringList>("reasons"); // the system's words, one of them

    using Claim = RelayJournal::Claim;
    const int none = -1;
    const int readOnly = int(FolderFault::Kind::ReadOnly);
    const int full = int(FolderFault::Kind::Full);
    const QStringList cannotWrite{"Read-only file system", "Permission denied"};
    QTest::newRow("nobody has it") << "" << none << Claim::Taken << QStringList();
    QTest::newRow("another copy has it")
        << "held" << none << Claim::HeldByAnotherCopy << QStringList();
    QTest::newRow("a copy that stopped left its lock")
        << "left" << none << Claim::Taken << QStringList();
    QTest::newRow("another copy has it, in a read-only folder")
        << "held" << readOnly << Claim::HeldByAnotherCopy << QStringList();
    QTest::newRow("a read-only folder") << "" << readOnly << Claim::Impossible << cannotWrite;
    // The lock cannot be removed there, but no copy holds it.
    QTest::newRow("a lock left in a read-only folder")
        << "left" << readOnly << Claim::Impossible << cannotWrite;
    QTest::newRow("a lock left, its process id in use again")
        << "reused" << none << Claim::Taken << QStringList();
    QTest::newRow("a lock left, its process id in use again, in a read-only folder")
        << "reused" << readOnly << Claim::Impossible << cannotWrite;
    QTest::newRow("a lock left empty") << "empty" << none << Claim::Taken << QStringList();
    QTest::newRow("a lock left empty, in a read-only folder")
        << "empty" << readOnly << Claim::Impossible << cannotWrite;
    QTest::newRow("a full disk") << "" << full << Claim::Impossible
                                 << QStringList{"No space left on device"};
}

void TestJournalClaim::onlyARunningCopyHoldsIt()
{
    QFETCH(QString, before);
    QFETCH(int, fault);
    QFETCH(RelayJournal::Claim, claim);
    QFETCH(QStringList, reasons);
    const QString lockPath = place().filePath() + QStringLiteral(".lock");

    RelayJournal otherCopy; // in this process: its lock names a process that runs
    if (before == u"held")
        QCOMPARE(otherCopy.claim(place()), RelayJournal::Claim::Taken);
    if (before == u"left")
        leaveStaleLock(lockPath);
    if (before == u"reused")
        leaveStaleLock(lockPath, QCoreApplication::applicationPid()); // runs, holds nothing
    if (before == u"empty")
        QVERIFY(writeFile(lockPath, QByteArray()));
    if (QTest::currentTestFailed())
        return;
    std::optional<FolderFault> folder;
    if (fault >= 0) {
        folder.emplace(m_dir->path(), FolderFault::Kind(fault));
        if (!folder->isSet())
            QSKIP(qPrintable(folder->whyNot()));
    }

    RelayJournal journal;
    QCOMPARE(journal.claim(place()), claim);
    if (claim != RelayJournal::Claim::Impossible)
        return;
    const QString failure = journal.failure();
    QVERIFY2(std::any_of(reasons.begin(), reasons.end(),
                         [&](const QString& reason) { return failure.contains(reason); }),
             qPrintable(failure));
    // The attempt leaves nothing behind, and takes nothing away.
    folder.reset();
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             before.isEmpty() ? QStringList() : QStringList{QFileInfo(lockPath).fileName()});
}

// A journal that can no longer be written (the disk filled up in the middle of a race) stops
// there, and says why in the system's words.
void TestJournalClaim::stopsWithTheSystemsReason()
{
#ifndef Q_OS_UNIX
    QSKIP("a file size limit makes writes fail for real on Unix only");
#else
    RelayJournal journal;
    QVERIFY(journal.open(place(), true));
    QSignalSpy stopped(&journal, &RelayJournal::stopped);
    {
        // Room for a part of the next entry only.
        mivo::testsupport::FileSizeLimit limit(QFileInfo(place().filePath()).size() + 10);
        QVERIFY(limit.isSet());
        journal.append("bib1", 1, true);
        journal.flush();
    }
    QCOMPARE(stopped.size(), 1);
    QCOMPARE(stopped.first().first().toString(), journal.failure());
    QVERIFY2(journal.failure().contains(QStringLiteral("File too large")),
             qPrintable(journal.failure()));
    QVERIFY(!journal.isOpen());
#endif
}

QTEST_GUILESS_MAIN(TestJournalClaim)
#include "tst_journalclaim.moc"
