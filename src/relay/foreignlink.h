#pragma once

#include <QString>

namespace mivo::relay
{

/// The first symbolic link on the way to `path` that another user of this computer owns: a
/// folder of the path, or the file itself, walked as the system walks it (links the operator
/// may follow are followed, a dangling one included). Such a link is not followed: in a folder
/// that every user may write to, its owner chooses where a file written through it lands, may
/// read it there, and may point it elsewhere before the next write. Links of the operator and
/// of the system's own administrator (root; on Windows SYSTEM and the Administrators) are
/// followed. Empty when there is none; then `resolved`, if given, is the path with every link
/// on it followed (where the file, or what a dangling link names, is).
QString foreignLinkOn(const QString& path, QString* resolved = nullptr);

} // namespace mivo::relay
