#pragma once

#include <QString>

namespace mivo::testsupport
{

/// A folder that takes no new file, for real, for a scope: what a full or read-only data folder
/// does to the program. Put back at the end of the scope.
/// - ReadOnly: a user other than root by the folder's mode; root, whom modes do not stop, by
///   a read-only bind mount of the folder on itself. What it held stays readable.
/// - Full: a small file system of its own (tmpfs) mounted on the folder, then filled; what the
///   folder held is hidden meanwhile. Root only.
/// Where it cannot be done (no right to mount, not Linux), isSet() is false and whyNot() says
/// why: the test skips.
class FolderFault
{
public:
    enum class Kind { ReadOnly, Full };

    FolderFault(const QString& path, Kind kind);
    ~FolderFault();
    FolderFault(const FolderFault&) = delete;
    FolderFault& operator=(const FolderFault&) = delete;

    bool isSet() const { return m_set; }
    QString whyNot() const { return m_whyNot; }

private:
    QString m_path;
    bool m_set = false;
    bool m_mounted = false;
    unsigned m_mode = 0; ///< the folder's mode before, when that was changed
    QString m_whyNot;
};

} // namespace mivo::testsupport
