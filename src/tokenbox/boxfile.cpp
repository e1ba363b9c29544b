/*
 * Keeps the whole box in memory as an ordered map whose entries also record where their frame lies
 * in the data file. Opening takes the lock, then replays the frames in file order to rebuild the
 * map; lookups never touch the file. A change updates the map and appends one frame, and is undone
 * in the map when the append fails. Compaction copies the frames the map still points to into a
 * second file, moves that over the data file and then renumbers the offsets. The recorded offsets
 * and the write offset must match the file at all times, since compaction copies bytes by them.
 */
#include "boxfile.h"

#include "logging.h"

#include <QDir>
#include <QScopeGuard>
#include <algorithm>
#include <vector>

namespace mivo::tokenbox
{

namespace
{

constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

} // namespace

BoxFile::~BoxFile() = default;

std::unique_ptr<BoxFile> BoxFile::open(const QString& directory, const QString& name,
                                       QString& error)
{
    if (!QDir().mkpath(directory)) {
        error = QStringLiteral("cannot create the directory %1").arg(directory);
        return nullptr;
    }
    platform::restrictToOwner(directory);

    std::unique_ptr<BoxFile> box(new BoxFile);
    const QDir dir(directory);
    box->m_dataPath = dir.absoluteFilePath(name + QLatin1String(dataExtension));
    box->m_compactionPath = dir.absoluteFilePath(name + QLatin1String(compactionExtension));
    const QString lockPath = dir.absoluteFilePath(name + QLatin1String(lockExtension));

    // A compaction file beside the data file is from a compaction that stopped before its
    // rename: the data file is still whole. Without a data file it is all that is left.
    if (QFile::exists(box->m_dataPath)) {
        // A failed delete is only logged, because compact() truncates this file when it opens it,
        // so the left-over bytes cannot end up in a later compaction.
        if (QFile::exists(box->m_compactionPath) && !QFile::remove(box->m_compactionPath))
            qCDebug(lcTokenBox) << "cannot delete the left-over compaction file"
                                << box->m_compactionPath;
    } else if (QFile::exists(box->m_compactionPath)) {
        qCDebug(lcTokenBox) << "no data file; taking over the compaction file"
                            << box->m_compactionPath;
        if (!QFile::rename(box->m_compactionPath, box->m_dataPath)) {
            error = QStringLiteral("cannot rename the compaction file to %1").arg(box->m_dataPath);
            return nullptr;
        }
    } else {
        QFile create(box->m_dataPath);
        // NewOnly makes this fail if the file has appeared since the check above, where plain
        // WriteOnly would empty it.
        if (!create.open(QIODevice::WriteOnly | QIODevice::NewOnly, ownerOnly)) {
            error =
                QStringLiteral("cannot create %1: %2").arg(box->m_dataPath, create.errorString());
            return nullptr;
        }
    }
    // Covers a data file that existed before or was taken over from a compaction; only a newly
    // created one got its permissions from open().
    QFile::setPermissions(box->m_dataPath, ownerOnly);

    if (!box->openHandles(error))
        return nullptr;
    QString lockError;
    // The lock must be held before load(), which may shorten the file. It belongs to the box, so
    // each failing return from here on also releases it.
    if (!box->m_lock.acquire(lockPath, lockError)) {
        error = QStringLiteral("cannot lock %1: %2").arg(lockPath, lockError);
        return nullptr;
    }
    if (!box->load(error))
        return nullptr;
    return box;
}

// Opens one handle for reading and one for appending. On failure both end up closed, which
// append() relies on to refuse changes. compact() calls this again after closing them for the
// move.
bool BoxFile::openHandles(QString& error)
{
    m_reader.setFileName(m_dataPath);
    m_writer.setFileName(m_dataPath);
    // Unbuffered, so a failed write shows up in write() itself and size() counts what has really
    // reached the file.
    if (!m_reader.open(QIODevice::ReadOnly | QIODevice::Unbuffered) ||
        !m_writer.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        error = QStringLiteral("cannot open %1: %2")
                    .arg(m_dataPath,
                         m_reader.isOpen() ? m_writer.errorString() : m_reader.errorString());
        m_reader.close();
        m_writer.close();
        return false;
    }
    m_writeOffset = m_writer.size();
    return true;
}

// Replays the file so that the last frame of a key wins. A put, a second put and a deletion of the
// same key leave no entry and a superseded count of 2: one for the replaced value, one for the
// deleted one. The deletion frame itself is not counted.
bool BoxFile::load(QString& error)
{
    const QByteArray bytes = m_reader.readAll();
    if (m_reader.error() != QFileDevice::NoError) {
        error = QStringLiteral("cannot read %1: %2").arg(m_dataPath, m_reader.errorString());
        return false;
    }
    const FrameScan scan = scanFrames(bytes);
    // Checked before the damage: a frame with a good checksum that cannot be decoded makes the
    // open fail with the file untouched, instead of being cut off.
    if (!scan.error.isEmpty()) {
        error = QStringLiteral("%1: %2").arg(m_dataPath, scan.error);
        return false;
    }
    for (const BoxFrame& frame : scan.frames) {
        const auto it = m_index.find(frame.key);
        if (frame.value) {
            if (it != m_index.end())
                ++m_superseded;
            m_index.insert_or_assign(frame.key, Entry{*frame.value, frame.offset, frame.length});
        } else if (it != m_index.end()) {
            ++m_superseded;
            m_index.erase(it);
        }
    }
    if (!scan.damage.isEmpty()) {
        qCDebug(lcTokenBox).noquote()
            << QStringLiteral("%1: bad frame at offset %2 (%3); cutting off the last %4 bytes")
                   .arg(m_dataPath)
                   .arg(scan.goodLength)
                   .arg(scan.damage)
                   .arg(bytes.size() - scan.goodLength);
        // Without the cut, new frames would be appended behind the bad bytes, and the next scan
        // would stop before reaching them.
        if (!m_writer.resize(scan.goodLength)) {
            error = QStringLiteral("cannot cut off the damaged end of %1: %2")
                        .arg(m_dataPath, m_writer.errorString());
            return false;
        }
    }
    m_writeOffset = scan.goodLength;
    return true;
}

const BoxValue* BoxFile::get(const BoxKey& key) const
{
    const auto it = m_index.find(key);
    return it == m_index.end() ? nullptr : &it->second.value;
}

// Encodes first, so a key or value that cannot be written fails before anything needs undoing.
bool BoxFile::put(const BoxKey& key, const BoxValue& value, QString& error)
{
    const std::optional<QByteArray> frame = encodeFrame(key, value, error);
    if (!frame)
        return false;
    // A full copy of the old entry, offset and length included, so that a failed append can put it
    // back exactly.
    std::optional<Entry> previous;
    if (const auto it = m_index.find(key); it != m_index.end())
        previous = it->second;
    // The new frame will start at the present write offset, so this has to run before append()
    // moves that offset on.
    m_index.insert_or_assign(key, Entry{value, m_writeOffset, frame->size()});
    const int superseded = m_superseded;
    if (previous)
        ++m_superseded;
    if (!append(*frame, error)) {
        if (previous)
            m_index.insert_or_assign(key, std::move(*previous));
        else
            m_index.erase(key);
        m_superseded = superseded;
        return false;
    }
    // The change is already in the file here, so a failing compaction does not turn the result
    // into a failure.
    compactWhenDue();
    return true;
}

bool BoxFile::remove(const BoxKey& key, QString& error)
{
    const auto it = m_index.find(key);
    if (it == m_index.end())
        return true;
    // An empty value encodes a deletion frame. Without it the next load() would bring the key back
    // from its older frame.
    const std::optional<QByteArray> frame = encodeFrame(key, std::nullopt, error);
    if (!frame)
        return false;
    Entry previous = std::move(it->second);
    m_index.erase(it);
    ++m_superseded;
    if (!append(*frame, error)) {
        m_index.emplace(key, std::move(previous));
        --m_superseded;
        return false;
    }
    compactWhenDue();
    return true;
}

bool BoxFile::append(const QByteArray& frame, QString& error)
{
    // The writer is closed when reopening the handles after a compaction failed; every later
    // change then ends here.
    if (!m_writer.isOpen()) {
        error = QStringLiteral("%1 is not open").arg(m_dataPath);
        return false;
    }
    // A short write counts as a failure too, since a partial frame would read as damage at the
    // next start.
    if (m_writer.write(frame) != frame.size()) {
        error = QStringLiteral("cannot append to %1: %2").arg(m_dataPath, m_writer.errorString());
        m_writer.unsetError();
        // Drop whatever part of the frame made it, so the next append starts at a frame boundary.
        if (m_writer.size() != m_writeOffset)
            m_writer.resize(m_writeOffset);
        return false;
    }
    // Moves on only after a complete frame, so the offset keeps pointing at a frame boundary.
    m_writeOffset += frame.size();
    return true;
}

void BoxFile::compactWhenDue()
{
    // With a threshold of 50, the 51st replaced or deleted entry starts a compaction. A failure
    // while copying or moving keeps the count, so the next change tries again.
    if (m_superseded <= compactionThreshold || m_compacting)
        return;
    QString error;
    if (!compact(error))
        qCDebug(lcTokenBox).noquote() << "compaction failed:" << error;
}

// Works in a fixed order: write the new file, sync it, close all handles, move it over the old
// one, reopen, and only then change the offsets. Until the move succeeds, the old file and the old
// offsets still belong together.
bool BoxFile::compact(QString& error)
{
    if (m_superseded == 0 || m_compacting)
        return true;
    m_compacting = true;
    const auto done = qScopeGuard([this] { m_compacting = false; });

    QFile target(m_compactionPath);
    if (!target.open(QIODevice::WriteOnly | QIODevice::Truncate, ownerOnly)) {
        error = QStringLiteral("cannot create %1: %2").arg(m_compactionPath, target.errorString());
        return false;
    }
    // Pointers into the map stay valid because nothing is inserted or erased until the offsets are
    // rewritten below.
    std::vector<Entry*> live;
    live.reserve(m_index.size());
    for (auto& [key, entry] : m_index)
        live.push_back(&entry);
    // Sorting by old offset keeps the frames in file order and makes the copy read forwards; the
    // map itself is ordered by key.
    std::sort(live.begin(), live.end(),
              [](const Entry* a, const Entry* b) { return a->offset < b->offset; });

    // Syncing before the move matters: otherwise a power failure could leave the new name on
    // contents that never reached the disk.
    if (!copyFrames(live, target, error) || !platform::syncToDisk(target, error)) {
        target.close();
        target.remove();
        return false;
    }
    target.close();

    // Windows refuses to replace a file held open like this, and elsewhere the old handles would
    // go on using the replaced file.
    m_reader.close();
    m_writer.close();
    QString moveError;
    if (!platform::replaceFile(m_compactionPath, m_dataPath, moveError)) {
        error = QStringLiteral("cannot move %1 over %2: %3")
                    .arg(m_compactionPath, m_dataPath, moveError);
        // The old data file is still in place and the recorded offsets still fit it, so reopening
        // the handles is enough to carry on.
        QFile::remove(m_compactionPath);
        QString reopenError;
        if (!openHandles(reopenError))
            qCDebug(lcTokenBox).noquote() << reopenError;
        return false;
    }
    if (!openHandles(error))
        return false; // later changes fail: the next start reads the compacted file

    // The new file holds the live frames back to back in the sorted order. Live frames at 0, 50
    // and 90 with lengths 30, 20 and 40 move to 0, 30 and 50, and the write offset becomes 90.
    qint64 offset = 0;
    for (Entry* entry : live) {
        entry->offset = offset;
        offset += entry->length;
    }
    m_writeOffset = offset;
    m_superseded = 0;
    return true;
}

// Packs frames into the buffer regardless of their boundaries. With full reads, frames of 50000
// and 30000 bytes give one write of 64000 and a last one of 16000.
bool BoxFile::copyFrames(const std::vector<Entry*>& live, QFile& target, QString& error)
{
    // The frames are copied as they are, through one buffer that is written out whenever full.
    QByteArray chunk(copyBufferSize, Qt::Uninitialized);
    qint64 filled = 0;
    const auto flushChunk = [&] {
        if (target.write(chunk.constData(), filled) != filled) {
            error =
                QStringLiteral("cannot write %1: %2").arg(m_compactionPath, target.errorString());
            return false;
        }
        filled = 0;
        return true;
    };
    for (const Entry* entry : live) {
        if (!m_reader.seek(entry->offset)) {
            error = QStringLiteral("cannot seek in %1: %2").arg(m_dataPath, m_reader.errorString());
            return false;
        }
        qint64 left = entry->length;
        while (left > 0) {
            const qint64 got =
                m_reader.read(chunk.data() + filled, std::min(left, copyBufferSize - filled));
            // Zero means the file is shorter than the index says, so the copy is given up rather
            // than written with a gap.
            if (got <= 0) {
                error = QStringLiteral("unexpected end of file in %1").arg(m_dataPath);
                return false;
            }
            filled += got;
            left -= got;
            // Writing out as soon as the buffer is full leaves room for the next read; a read of
            // zero bytes would be taken for the end of the file.
            if (filled == copyBufferSize && !flushChunk())
                return false;
        }
    }
    // Writes the partly filled rest. Nothing is left when no entry is live or the total is a
    // multiple of the buffer size.
    return filled == 0 || flushChunk();
}

} // namespace mivo::tokenbox
