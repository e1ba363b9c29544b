// The CSV export: its text, the path rule and the all-or-nothing write.

#include <csvexport.h>

#include <anotheruserslink.h>
#include <filesizelimit.h>
#include <recorddocument.h>
#include <testfiles.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <functional>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

using namespace mivo::relay;
using mivo::cloud::Document;
using mivo::cloud::DocumentList;
using mivo::testsupport::contentOf;
using mivo::testsupport::writeFile;

namespace
{

Document timeRecord(qint64 bib, const QVariant& time, qint64 msgCmd = 0)
{
    return mivo::testsupport::RecordDocument(bib).with("time", time).with("msgCmd", msgCmd);
}

const QByteArray header("TN,Bib,Sqn,Chanel,time,days\t\r\n");

// Everything in a folder, by relative path: a file's bytes, a link's target, "/" for a folder.
QMap<QString, QByteArray> treeOf(const QString& folder)
{
    QMap<QString, QByteArray> tree;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        const QString name = QDir(folder).relativeFilePath(entry.filePath());
        tree[name] = entry.isSymLink() ? "-> " + QFile::encodeName(entry.symLinkTarget())
                     : entry.isDir()   ? QByteArray("/")
                                       : contentOf(entry.filePath());
    }
    return tree;
}

// A write that must fail, into a fresh folder: it checks that what was there is still there.
using FailedWrite = std::function<void(const QString& folder, const QByteArray& text)>;

} // namespace

Q_DECLARE_METATYPE(FailedWrite)

class TestCsvExport : public QObject
{
    Q_OBJECT
private slots:
    void csvText_data();
    void csvText();
    void csvPath_data();
    void csvPath();
    void writeReplacesTheWholeFile_data();
    void writeReplacesTheWholeFile();
    void failedWriteLeavesWhatWasThere_data();
    void failedWriteLeavesWhatWasThere();
    void linksOnTheWay_data();
    void linksOnTheWay();
    void linkMadeAfterTheCheck_data();
    void linkMadeAfterTheCheck();
};

void TestCsvExport::csvText_data()
{
    QTest::addColumn<DocumentList>("records");
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("lines in record order; msgCmd 1 and text time skipped")
        << DocumentList{timeRecord(17, qint64(452312345)), timeRecord(18, qint64(452322345), 1),
                        timeRecord(19, QStringLiteral("12:33:52")),
                        timeRecord(5, qint64(864000000))}
        << header + "TN,  17,  17, 1,12:33:51.23450,00000\t\r\n"
                    "TN,   5,   5, 1,00:00:00.00000,00001\t\r\n";
    QTest::newRow("no record gives a line")
        << DocumentList{timeRecord(1, qint64(10), 1), timeRecord(2, qint64(20), 2)} << header;
    QTest::newRow("empty session") << DocumentList{} << header;
}

void TestCsvExport::csvText()
{
    QFETCH(DocumentList, records);
    QFETCH(QByteArray, text);

    QCOMPARE(mivo::relay::csvText(records), text);
    SessionTimes taken;
    taken.append(records);
    QCOMPARE(mivo::relay::csvText(taken.records()), text);
}

void TestCsvExport::csvPath_data()
{
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("path");

    QTest::newRow("no dot") << "C:/race/results"
                            << "C:/race/results.csv";
    QTest::newRow(".csv") << "C:/race/results.csv"
                          << "C:/race/results.csv";
    QTest::newRow(".CSV") << "C:/race/results.CSV"
                          << "C:/race/results.CSV.csv";
    QTest::newRow("other extension") << "C:/race/results.txt"
                                     << "C:/race/results.txt.csv";
    QTest::newRow("dot in a folder name") << "C:/race.2024/results"
                                          << "C:/race.2024/results.csv";
    QTest::newRow("folder named .csv") << "C:/x.csv/results"
                                       << "C:/x.csv/results.csv";
    QTest::newRow("trailing dot") << "C:/race/results."
                                  << "C:/race/results..csv";
    QTest::newRow("two extensions") << "C:/race/results.csv.bak"
                                    << "C:/race/results.csv.bak.csv";
}

void TestCsvExport::csvPath()
{
    QFETCH(QString, chosen);
    QFETCH(QString, path);

    QCOMPARE(mivo::relay::csvPath(chosen), path);
}

void TestCsvExport::writeReplacesTheWholeFile_data()
{
    using P = QFileDevice;
    QTest::addColumn<QFileDevice::Permissions>("permissions"); // of the file replaced
    QTest::addColumn<bool>("rootOnly");                        // a file only root may write
    QTest::newRow("its owner's alone") << (P::ReadOwner | P::WriteOwner) << false;
    QTest::newRow("readable by its group")
        << (P::ReadOwner | P::WriteOwner | P::ReadGroup) << false;
    // Replaced once the operator said so; only root may write it.
    QTest::newRow("read-only") << (P::ReadOwner | P::ReadGroup | P::ReadOther) << true;
}

// The file holds exactly the text (UTF-8, no byte-order mark), whatever it held before, and
// keeps its permissions.
void TestCsvExport::writeReplacesTheWholeFile()
{
    QFETCH(QFileDevice::Permissions, permissions);
    QFETCH(bool, rootOnly);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("results.csv"));
#ifdef Q_OS_WIN
    // Windows keeps one of these bits, as the read-only attribute.
    permissions &= QFileDevice::WriteOwner;
    const auto permissionsOf = [&] { return QFile::permissions(path) & QFileDevice::WriteOwner; };
#else
    const auto permissionsOf = [&] {
        return QFile::permissions(path) &
               ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
    };
#endif

    const QByteArray text =
        mivo::relay::csvText({timeRecord(17, qint64(452312345)), timeRecord(3, qint64(0))});
    QVERIFY(writeFile(path, QByteArray("an older and much longer content\n").repeated(100)));
    QVERIFY(QFile::setPermissions(path, permissions));
    if (rootOnly && !QFileInfo(path).isWritable())
        QSKIP("only root may write a read-only file");
    QCOMPARE(writeFileAtomically(path, text), std::nullopt);
    QCOMPARE(contentOf(path), text);
    QVERIFY(contentOf(path).startsWith("TN,Bib"));
    QCOMPARE(permissionsOf(), permissions);

    QCOMPARE(writeFileAtomically(path, header), std::nullopt);
    QCOMPARE(contentOf(path), header);
    QCOMPARE(permissionsOf(), permissions);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"results.csv"});
}

// The tests run as root, which permission bits do not stop, so each case fails in a way that
// stops root as well.
void TestCsvExport::failedWriteLeavesWhatWasThere_data()
{
    QTest::addColumn<FailedWrite>("failedWrite");
    QTest::addColumn<int>("lines");

    const QByteArray old("old content\n");
    const FailedWrite parentIsAFile = [old](const QString& folder, const QByteArray& text) {
        const QString notAFolder = folder + QStringLiteral("/notAFolder");
        QVERIFY(writeFile(notAFolder, old));
        const std::optional<QString> reason =
            writeFileAtomically(notAFolder + QStringLiteral("/results.csv"), text);
        QVERIFY(reason && !reason->isEmpty());
        QCOMPARE(contentOf(notAFolder), old);
    };
    const FailedWrite targetIsAFolder = [old](const QString& folder, const QByteArray& text) {
        const QString target = folder + QStringLiteral("/results.csv");
        QVERIFY(QDir().mkdir(target));
        QVERIFY(writeFile(target + QStringLiteral("/inside"), old));
        const std::optional<QString> reason = writeFileAtomically(target, text);
        QVERIFY(reason && !reason->isEmpty());
        QVERIFY(QFileInfo(target).isDir());
        QCOMPARE(contentOf(target + QStringLiteral("/inside")), old);
    };
    QTest::newRow("folder is a regular file") << parentIsAFile << 2000;
    QTest::newRow("target is a folder") << targetIsAFolder << 2000;
#ifdef Q_OS_UNIX
    // A file size limit below the text's size makes the write itself fail.
    const FailedWrite pastTheSizeLimit = [old](const QString& folder, const QByteArray& text) {
        const QString path = folder + QStringLiteral("/results.csv");
        QVERIFY(writeFile(path, old));
        std::optional<QString> reason;
        {
            mivo::testsupport::FileSizeLimit limit(4096);
            QVERIFY(limit.isSet());
            reason = writeFileAtomically(path, text);
        }
        QVERIFY(reason && !reason->isEmpty());
        QCOMPARE(contentOf(path), old);
    };
    QTest::newRow("write fails half-way over an existing file") << pastTheSizeLimit << 2000;
    // Small enough to sit in a write buffer until the end: the failure comes at the flush.
    QTest::newRow("write fails at the end over an existing file") << pastTheSizeLimit << 150;
#endif
}

void TestCsvExport::failedWriteLeavesWhatWasThere()
{
    QFETCH(FailedWrite, failedWrite);
    QFETCH(int, lines);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray text =
        header + QByteArray("TN,  17,  17, 1,12:33:51.23450,00000\t\r\n").repeated(lines);
    failedWrite(dir.path(), text);
    if (QTest::currentTestFailed())
        return;

    // Nothing is left behind either: no temporary file next to the target.
    const QStringList left =
        QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    QCOMPARE(left.size(), 1);
}

void TestCsvExport::linksOnTheWay_data()
{
    // In the folder before: "name" a file, "name/" a folder, "name -> target" a link of the
    // operator's, "name => target" one of another user's.
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QString>("path");    // written
    QTest::addColumn<QString>("refused"); // the link the reason names; empty: written
    QTest::addColumn<QString>("lands");   // the file the text lands in, when written

    QTest::newRow("the operator's link to a file")
        << QStringList{"real.csv", "race.csv -> real.csv"} << "race.csv"
        << ""
        << "real.csv";
    QTest::newRow("the operator's dangling link")
        << QStringList{"race.csv -> made.csv"} << "race.csv"
        << ""
        << "made.csv";
    QTest::newRow("another user's link to a file")
        << QStringList{"real.csv", "race.csv => real.csv"} << "race.csv"
        << "race.csv"
        << "";
    QTest::newRow("another user's dangling link")
        << QStringList{"race.csv => made.csv"} << "race.csv"
        << "race.csv"
        << "";
    QTest::newRow("another user's link to a folder, on the way")
        << QStringList{"real/", "shared => real"} << "shared/race.csv"
        << "shared"
        << "";
    QTest::newRow("the operator's link to another user's")
        << QStringList{"real.csv", "theirs.csv => real.csv", "race.csv -> theirs.csv"} << "race.csv"
        << "theirs.csv"
        << "";
}

// The operator's links are followed, a dangling one too (the file is made where it leads);
// another user's link, wherever on the way, is not: nothing is written anywhere, and the
// reason names it.
void TestCsvExport::linksOnTheWay()
{
    QFETCH(QStringList, before);
    QFETCH(QString, path);
    QFETCH(QString, refused);
    QFETCH(QString, lands);
#ifndef Q_OS_UNIX
    // Qt's links there are shortcuts, which the system does not follow.
    QSKIP("links the system follows are made here on Unix only");
#endif
    QTemporaryDir temporary;
    QVERIFY(temporary.isValid());
    const QDir dir(QFileInfo(temporary.path()).canonicalFilePath());
    const QByteArray old("old content\n");
    for (const QString& entry : before) {
        const QStringList link = entry.split(QRegularExpression(QStringLiteral(" [-=]> ")));
        if (link.size() == 2 && entry.contains(u"=>")) {
            if (!mivo::testsupport::anotherUsersLink(link[1], dir.filePath(link[0])))
                QSKIP("a link of another user can be made by root only");
        } else if (link.size() == 2) {
            QVERIFY(QFile::link(link[1], dir.filePath(link[0])));
        } else if (entry.endsWith(u'/')) {
            QVERIFY(dir.mkdir(entry.chopped(1)));
        } else {
            QVERIFY(writeFile(dir.filePath(entry), old));
        }
    }
    const QMap<QString, QByteArray> tree = treeOf(dir.path());

    const std::optional<QString> reason = writeFileAtomically(dir.filePath(path), header);
    if (!refused.isEmpty()) {
        QCOMPARE(reason, QStringLiteral("\"%1\" is another user's link")
                             .arg(QDir::toNativeSeparators(dir.filePath(refused))));
        QCOMPARE(treeOf(dir.path()), tree);
        return;
    }
    QCOMPARE(reason, std::nullopt);
    QCOMPARE(contentOf(dir.filePath(lands)), header);
    QVERIFY(QFileInfo(dir.filePath(path)).isSymLink());
}

void TestCsvExport::linkMadeAfterTheCheck_data()
{
    QTest::addColumn<bool>("anotherUsers");
    QTest::newRow("any link") << false;
    QTest::newRow("another user's, in a folder every user may write to") << true;
}

// A link put at the path after it was looked at (another user racing the save) is never
// written through: the write replaces the link, or, where that is not allowed (another user's
// entry in a shared folder), fails; the link's target is untouched either way.
void TestCsvExport::linkMadeAfterTheCheck()
{
#ifndef Q_OS_UNIX
    QSKIP("links the system follows are made here on Unix only");
#else
    QFETCH(bool, anotherUsers);
    QTemporaryDir temporary;
    QVERIFY(temporary.isValid());
    const QDir dir(QFileInfo(temporary.path()).canonicalFilePath());
    const QByteArray old("old content\n");
    const QString theirs = dir.filePath(QStringLiteral("theirs.csv"));
    const QString race = dir.filePath(QStringLiteral("race.csv"));
    QVERIFY(writeFile(theirs, old));
    if (anotherUsers) {
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 01777) == 0);
        if (!mivo::testsupport::anotherUsersLink(theirs, race))
            QSKIP("a link of another user can be made by root only");
    } else {
        QVERIFY(QFile::link(theirs, race));
    }

    // (Root may replace another user's entry anywhere; the operator may not.)
    const std::optional<QString> reason = replaceFileAt(race, header);
    QCOMPARE(contentOf(theirs), old);
    if (reason) {
        QVERIFY(anotherUsers);
        QVERIFY(QFileInfo(race).isSymLink());
    } else {
        QVERIFY(!QFileInfo(race).isSymLink());
        QCOMPARE(contentOf(race), header);
    }
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 2);
#endif
}

QTEST_GUILESS_MAIN(TestCsvExport)
#include "tst_csvexport.moc"
