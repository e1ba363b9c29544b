#pragma once

#include "boxframe.h"
#include "boxplatform.h"

#include <QFile>
#include <QString>
#include <map>
#include <memory>
#include <vector>

namespace mivo::tokenbox
{

/// A key-value box kept in one append-only file of frames (see BoxFrame), opened once and held,
/// with an OS lock, for the life of the object. In its directory, for a box named N:
///   N.box    the data file: frames from offset 0, no header;
///   N.boxc   the compaction file, only while the box is being rewritten;
///   N.lock   the lock file, locked while the box is open.
/// Every change is one append. When more than `compactionThreshold` entries have been replaced
/// or deleted, the file is rewritten with only the live frames. Not thread-safe.
class BoxFile
{
public:
    static constexpr const char* dataExtension = ".box";
    static constexpr const char* compactionExtension = ".boxc";
    static constexpr const char* lockExtension = ".lock";
    static constexpr int compactionThreshold = 50;
    static constexpr qint64 copyBufferSize = 64000;

    /// Opens, or creates, the box `name` in `directory` (created with its parents). A damaged end
    /// of the data file is cut off. nullptr, with `error`, when the box is locked by someone
    /// else, a file cannot be created or read, or a frame cannot be decoded.
    static std::unique_ptr<BoxFile> open(const QString& directory, const QString& name,
                                         QString& error);
    ~BoxFile();
    BoxFile(const BoxFile&) = delete;
    BoxFile& operator=(const BoxFile&) = delete;

    /// The value under `key`, or nullptr. Valid until the next change.
    const BoxValue* get(const BoxKey& key) const;
    /// Sets `key`. On failure nothing changes, in memory or on disk.
    bool put(const BoxKey& key, const BoxValue& value, QString& error);
    /// Deletes `key`; deleting a key the box does not hold writes nothing.
    bool remove(const BoxKey& key, QString& error);

    /// Entries replaced or deleted since opening (those found in the file included) or since the
    /// last compaction.
    int supersededCount() const { return m_superseded; }
    QString dataFilePath() const { return m_dataPath; }
    QString compactionFilePath() const { return m_compactionPath; }

    /// Rewrites the data file with only the live frames. Runs on its own after changes; a failed
    /// one leaves the data file as it was and is tried again after the next change.
    bool compact(QString& error);

private:
    struct Entry {
        BoxValue value;
        qint64 offset = 0;
        qint64 length = 0;
    };

    BoxFile() = default;
    bool openHandles(QString& error);
    bool load(QString& error);
    bool append(const QByteArray& frame, QString& error);
    void compactWhenDue();
    bool copyFrames(const std::vector<Entry*>& live, QFile& target, QString& error);

    QString m_dataPath;
    QString m_compactionPath;
    QFile m_reader;
    QFile m_writer;
    platform::FileLock m_lock;
    std::map<BoxKey, Entry> m_index;
    qint64 m_writeOffset = 0;
    int m_superseded = 0;
    bool m_compacting = false;
};

} // namespace mivo::tokenbox
