/*
 * Exercises BoxFile on real files in a temporary directory. A test writes the data file itself or
 * fills it through put() and remove(), then checks what get() and supersededCount() report and
 * compares the bytes on disk with the frames it expects. Changes are appended as frames, and
 * opening replays them in order; a superseded value stays in the file until compaction rewrites it
 * with the live frames. An open box holds a lock, so a test has to close it before opening the
 * same directory again.
 */
#include "boxtestdata.h"

#include <boxfile.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <filesizelimit.h>
#include <testfiles.h>

using namespace mivo;
using namespace mivo::tokenbox;
using mivo::testsupport::contentOf;
using mivo::testsupport::writeFile;

class TestBoxFile : public QObject
{
    Q_OBJECT

private slots:
    // QTest calls init() and cleanup() around each test function, and around each row of one with
    // data, so a row never sees files left by another.
    void init();
    void cleanup();

    void createsDirectoryAndEmptyFiles();
    void writtenFileReadsBack();
    void cutInsideLastFrameKeepsFramesBefore_data();
    void cutInsideLastFrameKeepsFramesBefore();
    void badFrameInMiddleDiscardsRest_data();
    void badFrameInMiddleDiscardsRest();
    void appliesFramesInOrder_data();
    void appliesFramesInOrder();
    void undecodableFrameFailsOpen_data();
    void undecodableFrameFailsOpen();
    void deletingAbsentKeyWritesNothing();
    void compactsAtThe51stChange_data();
    void compactsAtThe51stChange();
    void compactionKeepsLiveFramesInOrder();
    void failedCompactionLeavesDataFileAndIsRetried();
    void leftOverCompactionFile_data();
    void leftOverCompactionFile();
    void secondOpenIsRefusedUntilFirstCloses();
    void failedAppendChangesNothing();

private:
    // The box is called "store" in a subdirectory that does not exist at first: either prepare()
    // or opening the box creates it.
    QString dataPath() const { return m_dir->filePath(QStringLiteral("box/store.box")); }
    QString compactionPath() const { return m_dir->filePath(QStringLiteral("box/store.boxc")); }
    // Returns null if the box cannot be opened, with the reason in error when the caller asks for
    // it.
    std::unique_ptr<BoxFile> openBox(QString* error = nullptr)
    {
        QString message;
        auto box =
            BoxFile::open(m_dir->filePath(QStringLiteral("box")), QStringLiteral("store"), message);
        if (error)
            *error = message;
        return box;
    }
    // Sets the data file's whole contents before a box is opened on it. Calling it again has to
    // replace the old contents, which the loop over cut positions relies on.
    bool prepare(const QByteArray& bytes)
    {
        return QDir().mkpath(m_dir->filePath(QStringLiteral("box"))) &&
               writeFile(dataPath(), bytes);
    }
    // Builds expected bytes with the same encoder the box uses; the format itself is pinned in
    // tst_boxcodec.cpp. An entry that cannot be encoded gives empty bytes, so pass only entries
    // that can.
    static QByteArray frame(const BoxKey& key, const std::optional<BoxValue>& value)
    {
        QString error;
        return encodeFrame(key, value, error).value_or(QByteArray());
    }
    static BoxKey tokenKey() { return QStringLiteral("auth_token"); }

    // Held by pointer so that init() can make a new directory each time. A test's own box is gone
    // before cleanup() runs, so its files are closed when the directory is removed.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestBoxFile::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestBoxFile::cleanup()
{
    m_dir.reset();
}

// Missing parent directories are created as well. Opening leaves an empty data file and a lock
// file, but no compaction file.
void TestBoxFile::createsDirectoryAndEmptyFiles()
{
    const QString directory = m_dir->filePath(QStringLiteral("a/b/box"));
    QString error;
    auto box = BoxFile::open(directory, QStringLiteral("store"), error);
    QVERIFY2(box, qPrintable(error));
    QVERIFY(!box->get(tokenKey()));
    QCOMPARE(box->supersededCount(), 0);
    const QFileInfo data(directory + QStringLiteral("/store.box"));
    QVERIFY(data.exists());
    QCOMPARE(data.size(), 0);
    QVERIFY(QFileInfo::exists(directory + QStringLiteral("/store.lock")));
    QVERIFY(!QFileInfo::exists(directory + QStringLiteral("/store.boxc")));
#ifdef Q_OS_UNIX
    // The file holds a refresh token in the clear: nobody but the owner may look.
    const auto owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // Qt reports the current user's access in the ReadUser and WriteUser bits besides the owner's,
    // so both are masked out. Whatever remains would be access for group or others, or an execute
    // bit.
    QCOMPARE(data.permissions() & ~(owner | QFileDevice::ReadUser | QFileDevice::WriteUser),
             QFileDevice::Permissions());
    // On a directory the execute bit is the right to enter it, so it is checked along with
    // reading.
    QCOMPARE(QFileInfo(directory).permissions() & (QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                                                   QFileDevice::ReadOther | QFileDevice::ExeOther),
             QFileDevice::Permissions());
#endif
}

// Replacing the token and deleting key 7 each supersede one value, giving 2; the deletion frame
// itself does not count. Opening again must arrive at the same number from the file alone.
void TestBoxFile::writtenFileReadsBack()
{
    QByteArray expected;
    {
        auto box = openBox();
        QVERIFY(box);
        QString error;
        QVERIFY(box->put(tokenKey(), boxtest::tokenWithUser(), error));
        QVERIFY(box->put(quint32(7), QStringLiteral("seven"), error));
        QVERIFY(box->put(tokenKey(), boxtest::tokenWithoutUser(), error));
        QVERIFY(box->remove(quint32(7), error));
        QCOMPARE(box->supersededCount(), 2);
        // The superseded frames are still there: each change only adds to the end.
        expected = boxtest::tokenWithUserFrame + frame(quint32(7), QStringLiteral("seven")) +
                   boxtest::tokenWithoutUserFrame + frame(quint32(7), std::nullopt);
    }
    QCOMPARE(contentOf(dataPath()).toHex(' '), expected.toHex(' '));

    auto box = openBox();
    QVERIFY(box);
    QVERIFY(box->get(tokenKey()));
    QVERIFY(*box->get(tokenKey()) == BoxValue(boxtest::tokenWithoutUser()));
    QVERIFY(!box->get(quint32(7)));
    QCOMPARE(box->supersededCount(), 2);
}

void TestBoxFile::cutInsideLastFrameKeepsFramesBefore_data()
{
    QTest::addColumn<QByteArray>("last");
    QTest::newRow("last frame a token") << boxtest::tokenWithoutUserFrame;
    QTest::newRow("last frame a deletion") << boxtest::deletionFrame;
}

// Tries each cut from one byte to one short of the whole frame, as a write broken off part-way
// would leave it. The box must open with the frames before the cut.
void TestBoxFile::cutInsideLastFrameKeepsFramesBefore()
{
    QFETCH(QByteArray, last);
    const QByteArray before = boxtest::deletionFrame + boxtest::tokenWithUserFrame;
    for (qsizetype cut = 1; cut < last.size(); ++cut) {
        QVERIFY(prepare(before + last.first(cut)));
        // This both silences the message and requires it: QTest fails the test if it does not
        // appear. It has to be set up before each opening.
        QTest::ignoreMessage(
            QtDebugMsg,
            QRegularExpression(QStringLiteral("bad frame at offset %1 .*").arg(before.size())));
        QString error;
        auto box = openBox(&error);
        QVERIFY2(box, qPrintable(QStringLiteral("cut at %1: %2").arg(cut).arg(error)));
        QVERIFY2(box->get(tokenKey()) &&
                     *box->get(tokenKey()) == BoxValue(boxtest::tokenWithUser()),
                 qPrintable(QStringLiteral("cut at %1").arg(cut)));
        // The deletion in front found no value to supersede, so the count is 0.
        QCOMPARE(box->supersededCount(), 0);
        QCOMPARE(QFileInfo(dataPath()).size(), before.size());
        // The next append starts where the good frames end.
        QVERIFY(box->remove(tokenKey(), error));
        // Closing releases the lock, which the next round needs to open the box again.
        box.reset();
        QCOMPARE(contentOf(dataPath()), before + boxtest::deletionFrame);
    }
}

void TestBoxFile::badFrameInMiddleDiscardsRest_data()
{
    QTest::addColumn<QByteArray>("bad");

    QByteArray wrongCrc = boxtest::tokenWithoutUserFrame;
    wrongCrc[wrongCrc.size() - 2] = char(wrongCrc[wrongCrc.size() - 2] ^ 0x80);
    QByteArray changedValue = boxtest::tokenWithoutUserFrame;
    // Changes a byte inside the value and leaves the length and checksum as they were.
    changedValue[60] = char(changedValue[60] + 1);
    QByteArray shortLength = boxtest::deletionFrame;
    shortLength[0] = char(7);
    QByteArray longLength = boxtest::deletionFrame;
    // Sets the length's third byte, so 20 becomes 20 + 65536 = 65556, far more than the file
    // holds.
    longLength[2] = char(1);

    QTest::newRow("wrong checksum") << wrongCrc;
    QTest::newRow("changed value byte") << changedValue;
    QTest::newRow("length below 8") << shortLength;
    QTest::newRow("length past the end") << longLength;
}

// Well-formed frames follow the bad one. Had they been applied, the deletion would have removed
// the token and the last frame stored another, so finding the first token with a count of 0 shows
// that neither was.
void TestBoxFile::badFrameInMiddleDiscardsRest()
{
    QFETCH(QByteArray, bad);
    const QByteArray good = boxtest::tokenWithUserFrame;
    QVERIFY(prepare(good + bad + boxtest::deletionFrame + boxtest::tokenWithoutUserFrame));
    QTest::ignoreMessage(
        QtDebugMsg,
        QRegularExpression(QStringLiteral("bad frame at offset %1 .*").arg(good.size())));
    QString error;
    auto box = openBox(&error);
    QVERIFY2(box, qPrintable(error));
    QVERIFY(box->get(tokenKey()));
    QVERIFY(*box->get(tokenKey()) == BoxValue(boxtest::tokenWithUser()));
    QCOMPARE(box->supersededCount(), 0);
    // The rest is cut from the file on opening, not just skipped.
    QCOMPARE(contentOf(dataPath()), good);
}

// A frame adds to the count only if its key has a value at that moment. In the last row the first
// deletion supersedes the token, the second finds nothing and the final token replaces nothing,
// which makes 1.
void TestBoxFile::appliesFramesInOrder_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("hasToken");
    QTest::addColumn<int>("superseded");

    using namespace boxtest;
    QTest::newRow("empty file") << QByteArray() << false << 0;
    QTest::newRow("token then deletion") << tokenWithUserFrame + deletionFrame << false << 1;
    QTest::newRow("deletion then token") << deletionFrame + tokenWithoutUserFrame << true << 0;
    QTest::newRow("two tokens") << tokenWithUserFrame + tokenWithoutUserFrame << true << 1;
    QTest::newRow("token, deletion, deletion, token")
        << tokenWithUserFrame + deletionFrame + deletionFrame + tokenWithoutUserFrame << true << 1;
}

void TestBoxFile::appliesFramesInOrder()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, hasToken);
    QFETCH(int, superseded);
    QVERIFY(prepare(file));
    auto box = openBox();
    QVERIFY(box);
    QCOMPARE(bool(box->get(tokenKey())), hasToken);
    if (hasToken) // in every row holding a token, it is the second one
        QVERIFY(*box->get(tokenKey()) == BoxValue(boxtest::tokenWithoutUser()));
    QCOMPARE(box->supersededCount(), superseded);
    // Opening a file with no damage leaves its bytes alone, superseded frames included.
    QCOMPARE(contentOf(dataPath()), file);
}

void TestBoxFile::undecodableFrameFailsOpen_data()
{
    QTest::addColumn<QByteArray>("frame");
    for (const auto& [name, frame] : boxtest::undecodableFrames())
        QTest::newRow(name) << frame;
}

// Unlike broken framing, a well-framed frame that cannot be decoded makes opening fail. Its
// checksum is right, so it is not the trace of a broken write, and cutting there would throw away
// data.
void TestBoxFile::undecodableFrameFailsOpen()
{
    QFETCH(QByteArray, frame);
    const QByteArray file = boxtest::tokenWithUserFrame + frame + boxtest::deletionFrame;
    QVERIFY(prepare(file));
    QString error;
    QVERIFY(!openBox(&error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(contentOf(dataPath()), file); // nothing cut off
}

// Covers a key that was deleted before and one never stored. Both removals report success, and the
// 20 bytes after the token are the deletion frame already in the file.
void TestBoxFile::deletingAbsentKeyWritesNothing()
{
    QVERIFY(prepare(boxtest::tokenWithUserFrame + boxtest::deletionFrame));
    auto box = openBox();
    QVERIFY(box);
    QString error;
    QVERIFY(box->remove(tokenKey(), error));
    QVERIFY(box->remove(QStringLiteral("never stored"), error));
    QCOMPARE(box->supersededCount(), 1);
    QCOMPARE(QFileInfo(dataPath()).size(), boxtest::tokenWithUserFrame.size() + 20);
}

// The box tolerates 50 superseded frames and compacts on the change that makes it 51. The last row
// starts with 51 frames for one key, so 50 are superseded at opening, which does not compact by
// itself.
void TestBoxFile::compactsAtThe51stChange_data()
{
    QTest::addColumn<int>("framesInFile"); // token frames in the file before opening
    QTest::addColumn<bool>("deleteLast");  // whether the 51st change is a deletion

    QTest::newRow("one entry, 51st is a replacement") << 1 << false;
    QTest::newRow("one entry, 51st is a deletion") << 1 << true;
    QTest::newRow("50 superseded found at open") << 51 << false;
}

void TestBoxFile::compactsAtThe51stChange()
{
    QFETCH(int, framesInFile);
    QFETCH(bool, deleteLast);

    QByteArray file;
    for (int n = 0; n < framesInFile; ++n)
        file += frame(tokenKey(), boxtest::numberedToken(n));
    QVERIFY(prepare(file));
    auto box = openBox();
    QVERIFY(box);
    QString error;
    // With 1 frame in the file, 50 replacements bring the count to 50; with 51 frames none are
    // needed.
    const int replacements = 51 - framesInFile; // up to 50 superseded
    int n = framesInFile;
    for (; n < framesInFile + replacements; ++n) {
        QVERIFY(box->put(tokenKey(), boxtest::numberedToken(n), error));
        file += frame(tokenKey(), boxtest::numberedToken(n));
    }
    QCOMPARE(box->supersededCount(), 50);
    QCOMPARE(contentOf(dataPath()), file); // not yet compacted

    const cloud::AuthToken last = boxtest::numberedToken(n);
    if (deleteLast)
        QVERIFY(box->remove(tokenKey(), error));
    else
        QVERIFY(box->put(tokenKey(), last, error));
    QCOMPARE(box->supersededCount(), 0);
    // After a deletion no live value is left, and the deletion frame is not kept either, so the
    // file ends up empty.
    const QByteArray compacted = deleteLast ? QByteArray() : frame(tokenKey(), last);
    QCOMPARE(contentOf(dataPath()), compacted);
    QVERIFY(!QFileInfo::exists(compactionPath()));

    // The box goes on appending at the end of the compacted file.
    const cloud::AuthToken after = boxtest::numberedToken(n + 1);
    QVERIFY(box->put(tokenKey(), after, error));
    box.reset();
    QCOMPARE(contentOf(dataPath()), compacted + frame(tokenKey(), after));
    box = openBox();
    QVERIFY(box && box->get(tokenKey()));
    QVERIFY(*box->get(tokenKey()) == BoxValue(after));
    // After a compacted replacement, the last put supersedes the one frame kept; after a deletion
    // there was nothing left to supersede.
    QCOMPARE(box->supersededCount(), deleteLast ? 0 : 1);
}

// Deleting key 1 makes the count 1, and the first put of "a" in the loop makes it 2. The 50th put
// reaches 51 and compacts, so the new value 49 is already part of the compacted file.
void TestBoxFile::compactionKeepsLiveFramesInOrder()
{
    // A value larger than the copy buffer, so that compaction copies it in several pieces.
    const QString big(150'001, u'x');
    auto box = openBox();
    QVERIFY(box);
    QString error;
    QVERIFY(box->put(QStringLiteral("a"), QStringLiteral("first"), error));
    QVERIFY(box->put(quint32(1), QStringLiteral("gone"), error));
    QVERIFY(box->put(QStringLiteral("big"), big, error));
    QVERIFY(box->remove(quint32(1), error));
    for (int n = 0; n < 50; ++n)
        QVERIFY(box->put(QStringLiteral("a"), QString::number(n), error));
    QCOMPARE(box->supersededCount(), 0);
    // Live frames keep their place in the old file. "big" comes first because the current frame of
    // "a" was written after it; key 1 is gone together with its deletion.
    const QByteArray expected =
        frame(QStringLiteral("big"), big) + frame(QStringLiteral("a"), QStringLiteral("49"));
    QCOMPARE(contentOf(dataPath()), expected);
    QVERIFY(*box->get(QStringLiteral("big")) == BoxValue(big));
}

void TestBoxFile::failedCompactionLeavesDataFileAndIsRetried()
{
    auto box = openBox();
    QVERIFY(box);
    // A directory where the compaction file belongs cannot be opened as a file.
    QVERIFY(QDir().mkpath(compactionPath()));
    QString error;
    QByteArray file;
    // 51 puts leave 50 superseded, one short of compaction.
    for (int n = 0; n <= 50; ++n) {
        QVERIFY(box->put(tokenKey(), boxtest::numberedToken(n), error));
        file += frame(tokenKey(), boxtest::numberedToken(n));
    }
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("compaction failed: .*"));
    QVERIFY(box->put(tokenKey(), boxtest::numberedToken(51), error)); // the write itself succeeds
    file += frame(tokenKey(), boxtest::numberedToken(51));
    // The count is kept after the failure, so the next change is over the limit again and makes
    // another attempt.
    QCOMPARE(box->supersededCount(), 51);
    QCOMPARE(contentOf(dataPath()), file);
    QVERIFY(*box->get(tokenKey()) == BoxValue(boxtest::numberedToken(51)));

    QVERIFY(QDir(compactionPath()).removeRecursively());
    QVERIFY(box->put(tokenKey(), boxtest::numberedToken(52), error));
    QCOMPARE(box->supersededCount(), 0);
    QCOMPARE(contentOf(dataPath()), frame(tokenKey(), boxtest::numberedToken(52)));
}

void TestBoxFile::leftOverCompactionFile_data()
{
    QTest::addColumn<bool>("withDataFile");
    QTest::newRow("beside the data file: deleted") << true;
    QTest::newRow("without a data file: becomes it") << false;
}

// Both files end with the same token, so the value alone would not tell which one was used. The
// bytes and the count do: the data file has 1 superseded frame, the compaction file none.
void TestBoxFile::leftOverCompactionFile()
{
    QFETCH(bool, withDataFile);
    QVERIFY(QDir().mkpath(m_dir->filePath(QStringLiteral("box"))));
    const QByteArray data = boxtest::tokenWithUserFrame + boxtest::tokenWithoutUserFrame;
    const QByteArray compaction = boxtest::tokenWithoutUserFrame;
    if (withDataFile)
        QVERIFY(writeFile(dataPath(), data));
    QVERIFY(writeFile(compactionPath(), compaction));
    // The message belongs to the takeover only; expecting it in the other row would fail that row.
    if (!withDataFile)
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("taking over the compaction file"));

    auto box = openBox();
    QVERIFY(box);
    QVERIFY(!QFileInfo::exists(compactionPath()));
    QCOMPARE(contentOf(dataPath()), withDataFile ? data : compaction);
    QVERIFY(*box->get(tokenKey()) == BoxValue(boxtest::tokenWithoutUser()));
    QCOMPARE(box->supersededCount(), withDataFile ? 1 : 0);
}

// The lock holds even within one process. A refused opening must not disturb the box that has it,
// and closing that box frees the lock.
void TestBoxFile::secondOpenIsRefusedUntilFirstCloses()
{
    auto first = openBox();
    QVERIFY(first);
    QString error;
    QVERIFY(first->put(tokenKey(), boxtest::tokenWithUser(), error));
    QVERIFY(!openBox(&error));
    QVERIFY(error.contains(QStringLiteral("locked")));
    QVERIFY(first->put(tokenKey(), boxtest::tokenWithoutUser(), error)); // still usable
    first.reset();
    auto second = openBox(&error);
    QVERIFY2(second, qPrintable(error));
    QVERIFY(*second->get(tokenKey()) == BoxValue(boxtest::tokenWithoutUser()));
}

void TestBoxFile::failedAppendChangesNothing()
{
#ifndef Q_OS_LINUX
    // The limit that breaks off the write is used on Linux only.
    QSKIP("needs a file size limit to make an append fail");
#else
    QVERIFY(prepare(boxtest::tokenWithUserFrame));
    auto box = openBox();
    QVERIFY(box);

    // A file size limit a few bytes past the end makes the next append fail part-way.
    testsupport::FileSizeLimit limit(boxtest::tokenWithUserFrame.size() + 10);
    QVERIFY(limit.isSet());
    QString putError, removeError;
    // The next frame starts to be written, but only 10 more bytes fit, fewer than even the 20-byte
    // deletion needs. The outcomes are kept here and checked once the limit is lifted.
    const bool put = box->put(tokenKey(), boxtest::tokenWithoutUser(), putError);
    const bool removed = box->remove(tokenKey(), removeError);
    QVERIFY(limit.restore());

    QVERIFY(!put);
    QVERIFY(!putError.isEmpty());
    QVERIFY(!removed);
    QVERIFY(!removeError.isEmpty());
    // A failed change must leave no trace in memory or on disk: the old token is still current,
    // nothing counts as superseded, and no part of a frame stays at the end of the file.
    QVERIFY(*box->get(tokenKey()) == BoxValue(boxtest::tokenWithUser()));
    QCOMPARE(box->supersededCount(), 0);
    QCOMPARE(contentOf(dataPath()), boxtest::tokenWithUserFrame);

    // With room again, the next write lands right after the last good frame.
    QString error;
    QVERIFY(box->put(tokenKey(), boxtest::tokenWithoutUser(), error));
    box.reset();
    QCOMPARE(contentOf(dataPath()), boxtest::tokenWithUserFrame + boxtest::tokenWithoutUserFrame);
#endif
}

QTEST_GUILESS_MAIN(TestBoxFile)
#include "tst_boxfile.moc"
