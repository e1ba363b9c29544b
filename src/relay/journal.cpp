/*
 * Keeps an append-only file for one account and session, guarded by a lock file beside it. open()
 * takes the lock, then starts the file anew or cuts it to the length read() vouched for. Entries
 * gather in m_pending; flush() moves them to the file and, less often, on to the disk, called
 * directly or by one single-shot timer that serves both delays. An error while writing or syncing
 * ends in failed(), which closes the file, and appends are then ignored until another open(). The
 * lock outlives a stopped file: close(), or a claim of another place, gives it up.
 */
#include "journal.h"

#include "journallock.h"
#include "logging.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <cerrno>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace mivo::relay
{

namespace
{

/// A file at `path` that is not ours to trust: a link (to whatever), or another user's.
bool foreign(const QString& path)
{
    const QFileInfo info(path);
    // exists() follows links, so a dangling link counts as absent there; isSymLink() still catches
    // it. Without that test, opening the journal could create a file wherever the link points.
    if (!info.exists() && !info.isSymLink())
        return false;
#ifdef Q_OS_UNIX
    if (info.ownerId() != ::getuid())
        return true;
#endif
    return info.isSymLink();
}

// Callers read errno right after a false result, so nothing that may change it belongs in between.
// The handle knows only what QFile has passed on, which is why open() uses unbuffered mode.
bool syncToDisk(int handle)
{
#ifdef Q_OS_WIN
    return _commit(handle) == 0;
#elif defined(Q_OS_MACOS)
    return ::fsync(handle) == 0;
#else
    return ::fdatasync(handle) == 0;
#endif
}

} // namespace

QString JournalPlace::filePath() const
{
    // Sixteen hex digits are the first 8 bytes of the hash. Should two accounts ever share them,
    // they would share a file name too, but the header holds the whole account, so parse() refuses
    // the other one's journal.
    const QByteArray accountHash =
        QCryptographicHash::hash(account.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    return QDir(directory).filePath(QStringLiteral("relay-%1-%2.journal")
                                        .arg(QString::fromLatin1(accountHash))
                                        .arg(session));
}

RelayJournal::RelayJournal(QObject* parent) : QObject(parent)
{
    m_flushTimer.setSingleShot(true);
    connect(&m_flushTimer, &QTimer::timeout, this, [this] { flush(); });
}

RelayJournal::~RelayJournal()
{
    close();
}

std::optional<JournalContents> RelayJournal::read(const JournalPlace& place)
{
    if (!place.isSet())
        return std::nullopt;
    QFile file(place.filePath());
    if (foreign(file.fileName())) {
        qCWarning(lcRelay).noquote() << "the relay journal" << file.fileName()
                                     << "is a link or another user's; it is not used";
        return std::nullopt;
    }
    // A file that cannot be opened, a missing one included, gives no journal and no log line; the
    // warnings are for one that is foreign or does not parse.
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    JournalFormat::Fault fault;
    std::optional<JournalContents> contents =
        JournalFormat::parse(file.readAll(), place.account, place.session, &fault);
    if (!contents)
        qCWarning(lcRelay).noquote()
            << "the relay journal" << file.fileName()
            << QStringLiteral("is not used: line %1 (at byte %2): %3")
                   .arg(fault.line)
                   .arg(fault.offset)
                   .arg(fault.reason);
    return contents;
}

bool RelayJournal::remove(const JournalPlace& place)
{
    if (!place.isSet())
        return true;
    const QString path = place.filePath();
    // QFile::remove() also fails when there is nothing to remove; the second test turns that case
    // into success.
    return QFile::remove(path) || !QFileInfo(path).isFile();
}

bool RelayJournal::open(const JournalPlace& place, bool fresh, qint64 validBytes)
{
    closeFile(); // a claim of the same journal holds on
    m_appended = 0;
    if (!QFileInfo::exists(place.directory)) {
        if (!QDir().mkpath(place.directory)) {
            failed(QStringLiteral("cannot create its folder"));
            return false;
        }
        QFile::setPermissions(place.directory, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ExeOwner);
    }
    m_file.setFileName(place.filePath());
    // The claim comes before the file is touched: a fresh open truncates it, which would wipe the
    // entries of another copy still writing there.
    switch (claim(place)) {
    case Claim::Taken:
        break;
    case Claim::HeldByAnotherCopy:
        failed(QStringLiteral("another copy of the program writes it"));
        return false;
    case Claim::Impossible:
        failed(m_failure);
        return false;
    }
    if (foreign(m_file.fileName())) {
        failed(QStringLiteral("it is a link or another user's"));
        return false;
    }
    const auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // Unbuffered: each batch is one write, and a write that fails says why in the system's words.
    const QIODevice::OpenMode mode =
        (fresh ? QIODevice::WriteOnly | QIODevice::Truncate : QIODevice::ReadWrite) |
        QIODevice::Unbuffered;
    if (!m_file.open(mode, ownerOnly)) {
        failed(m_file.errorString());
        return false;
    }
    // The permissions given to open() apply to a file it creates; this narrows those of one that
    // was there already.
    m_file.setPermissions(ownerOnly);
    // A fresh journal gets its header through m_pending, so the flush below writes it. An old one
    // is cut first: of 130 bytes with 120 valid, the last 10 are a torn entry. Left in place, they
    // would run into the next entry as one line with a wrong checksum, and parse() would refuse
    // the whole journal.
    if (fresh) {
        m_pending = JournalFormat::line(JournalFormat::headerPayload(place.account, place.session));
    } else if (!m_file.resize(validBytes) || !m_file.seek(validBytes)) {
        failed(m_file.errorString());
        return false;
    }
    m_sinceSync.start();
    flush(true);
    // flush() returns nothing; a failure in it shows as a closed file.
    return m_file.isOpen();
}

RelayJournal::Claim RelayJournal::claim(const JournalPlace& place)
{
    const QString lockPath = place.filePath() + QStringLiteral(".lock");
    // Claiming the same journal again keeps the lock already held, so claim() followed by open()
    // never gives it up in between. For another place the old lock goes first, even if the new
    // claim then fails.
    if (m_lock && m_lockPath == lockPath)
        return Claim::Taken;
    m_lock.reset();
    // claim() may run before open(), and the lock file needs the folder to exist.
    if (!QFileInfo::exists(place.directory)) {
        if (!QDir().mkpath(place.directory)) {
            m_failure = QStringLiteral("its folder %1 cannot be made").arg(place.directory);
            qCWarning(lcRelay).noquote()
                << "the relay journal" << place.filePath() << "cannot be claimed:" << m_failure;
            return Claim::Impossible;
        }
        QFile::setPermissions(place.directory, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ExeOwner);
    }
    JournalLock taken = JournalLock::take(lockPath);
    switch (taken.outcome) {
    case JournalLock::Outcome::Taken:
        m_lock = std::move(taken.lock);
        m_lockPath = lockPath;
        return Claim::Taken;
    case JournalLock::Outcome::HeldByAnotherCopy:
        return Claim::HeldByAnotherCopy;
    case JournalLock::Outcome::Impossible:
        m_failure = taken.reason;
        return Claim::Impossible;
    }
    return Claim::Impossible;
}

void RelayJournal::close()
{
    // The last entries are written before the lock goes; the other way round, another copy could
    // start on the file while this one still writes.
    closeFile();
    m_lock.reset();
}

void RelayJournal::closeFile()
{
    if (!m_file.isOpen())
        return;
    // This must come before the file is closed, since flush() ignores a closed one. If it fails,
    // failed() has closed the file already and the two calls below change nothing.
    flush(true);
    m_flushTimer.stop();
    m_file.close();
}

QByteArray RelayJournal::recordKey(const QByteArray& id, qint64 createTime)
{
    return JournalFormat::recordKey(id, createTime);
}

void RelayJournal::append(const QByteArray& id, qint64 createTime, bool lineRead)
{
    if (!m_file.isOpen())
        return;
    m_pending += JournalFormat::line(JournalFormat::recordPayload(id, createTime, lineRead));
    ++m_appended;
    // The timer may be running on the longer sync delay: with 700 ms left it is restarted at 100
    // ms, with 40 ms left it stays. A steady stream of appends therefore cannot keep pushing the
    // write back.
    if (!m_flushTimer.isActive() || m_flushTimer.remainingTime() > flushInterval.count())
        m_flushTimer.start(flushInterval);
}

void RelayJournal::appendRecalled(const QByteArray& id, qint64 createTime)
{
    if (!m_file.isOpen())
        return;
    m_pending += JournalFormat::line(JournalFormat::recalledPayload(id, createTime));
    // Stays set until a sync succeeds, so whichever flush writes the recall also syncs it, even
    // one called without `sync`.
    m_syncAtOnce = true;
    if (!m_flushTimer.isActive() || m_flushTimer.remainingTime() > flushInterval.count())
        m_flushTimer.start(flushInterval);
}

void RelayJournal::appendOnlyNew(qint64 answeredAt)
{
    appendAnswer(JournalFormat::onlyNewPayload(answeredAt));
}

void RelayJournal::appendCutOff(qint64 cutOff)
{
    appendAnswer(JournalFormat::cutOffPayload(cutOff));
}

void RelayJournal::appendResendOld()
{
    appendAnswer(JournalFormat::resendOldPayload());
}

// An answer is written and synced at once: a crash or a power cut right after it still leaves
// what the next run needs to go on as the operator said.
void RelayJournal::appendAnswer(const QByteArray& payload)
{
    if (!m_file.isOpen())
        return;
    // Records still pending go out ahead of the answer in the same flush, so the file keeps the
    // order of events.
    m_pending += JournalFormat::line(payload);
    flush(true);
}

void RelayJournal::flush(bool sync)
{
    if (!m_file.isOpen())
        return;
    if (!m_pending.isEmpty()) {
        // A write cut short (the disk filled up in the middle of it) tells no reason: the rest is
        // written again, and that write says it.
        for (qint64 written = 0; written < m_pending.size();) {
            const qint64 more =
                m_file.write(m_pending.constData() + written, m_pending.size() - written);
            if (more <= 0) {
                failed(m_file.errorString());
                return;
            }
            written += more;
        }
        m_pending.clear();
        m_unsynced = true;
    }
    // With the last sync 300 ms ago, a plain flush only writes; once more than 1000 ms have
    // passed, it syncs as well. Nothing is synced unless something was written since.
    if (m_unsynced && (sync || m_syncAtOnce || m_sinceSync.hasExpired(syncInterval.count()))) {
        // What is not on the disk cannot be counted on after a power cut: a journal that cannot
        // sync stops as one that cannot write.
        if (!syncToDisk(m_file.handle())) {
            failed(QStringLiteral("cannot sync it to the disk: %1").arg(qt_error_string(errno)));
            return;
        }
        m_unsynced = false;
        m_syncAtOnce = false;
        m_sinceSync.restart();
    }
    // What was written but not synced yet gets there within the sync interval.
    if (m_unsynced && !m_flushTimer.isActive())
        m_flushTimer.start(syncInterval);
}

void RelayJournal::failed(const QString& what)
{
    qCWarning(lcRelay).noquote() << "the relay journal" << m_file.fileName()
                                 << "cannot be written, it stops here:" << what;
    m_failure = what;
    // Taken before the file is closed: `stopped` is for a journal that was open, while an open()
    // that never got that far reports through its result alone. The signal comes last, when the
    // state is settled, so a slot may call close() or open().
    const bool wasOpen = m_file.isOpen();
    m_pending.clear();
    m_syncAtOnce = false;
    m_flushTimer.stop();
    m_file.close();
    // The claim stays until close(): no other copy relays the session meanwhile.
    if (wasOpen)
        emit stopped(what);
}

} // namespace mivo::relay
