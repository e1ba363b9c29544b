#pragma once

#include <QString>

namespace mivo::app
{

/// Where "Save to File" writes for the file the operator chose, and whether the operator is
/// asked before a file there is replaced. The one place that turns a save dialog's answer (a
/// path or a `file:` URL) into the file written: the export adds ".csv" unless the last
/// "."-piece is exactly "csv", so the file written is not always the one a dialog asked about.
struct SaveTarget {
    /// The file written; empty when nothing was chosen.
    QString path;
    /// Something is at `path` already and the operator has not been asked about replacing it.
    bool askFirst = false;
    /// A folder is at `path`: no file can be written there, and nobody is asked.
    bool folder = false;
    /// A link on the way to `path` that another user owns (relay::foreignLinkOn()): nothing is
    /// written through it, and nobody is asked. Empty for none.
    QString foreignLink;

    /// `chosen`: a path or a `file:` URL. `askedAbout`: the file whose replacing the operator
    /// has been asked about already (a save dialog's own question covers the name chosen in
    /// it), empty for none.
    static SaveTarget of(const QString& chosen, const QString& askedAbout);
    /// The local path of a `file:` URL; empty for any other URL (another host, the web, a
    /// share); anything else is taken as a path already.
    static QString localPath(const QString& chosen);
};

} // namespace mivo::app
