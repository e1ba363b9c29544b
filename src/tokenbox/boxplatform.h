#pragma once

#include <QFile>
#include <QString>

namespace mivo::tokenbox::platform
{

/// An exclusive lock on a whole file, held from acquire() until destruction. The operating
/// system drops it when the process ends, however it ends.
class FileLock
{
public:
    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    /// Opens `path` for writing (created owner-only, or emptied) and locks it without waiting.
    /// Fails when another process, or another FileLock of this one, holds the lock.
    bool acquire(const QString& path, QString& error);

private:
    qintptr m_handle = -1;
};

/// Makes a directory accessible to its owner only (0700). Windows: the user's documents folder
/// already is private, so nothing changes there.
void restrictToOwner(const QString& directory);

/// Flushes an open file's written bytes down to the disk.
bool syncToDisk(QFile& file, QString& error);

/// Moves `from` over `to` in one step: `to` is either the old or the new file, never missing.
bool replaceFile(const QString& from, const QString& to, QString& error);

} // namespace mivo::tokenbox::platform
