#pragma once

#include "sessiontimes.h"

#include <document.h>

#include <QByteArray>
#include <QString>
#include <optional>

namespace mivo::relay
{

/// The CSV export of a session as the program writes it: the header line, then the CSV line of
/// every record that gives one (convertDocToCsv), in the records' order.
QByteArray csvText(const QList<TimeRecord>& records);
/// The same for documents not taken into a session.
QByteArray csvText(const cloud::DocumentList& records);

/// The path to write for the path the operator chose: ".csv" is appended unless the text after
/// the last "." is exactly "csv".
QString csvPath(const QString& chosen);

/// Replaces the file at `path` with `bytes` in one step: a failed write leaves whatever was
/// there untouched, and a file replaced keeps its permissions. The operator's own links are
/// followed; a link of another user on the way is not (see foreignLinkOn()), and nothing is
/// written. None on success, else the reason.
std::optional<QString> writeFileAtomically(const QString& path, const QByteArray& bytes);
/// The second half of writeFileAtomically(): replaces what is at `path` itself, following no
/// link there (a link that appeared since the path was looked at is replaced, not written
/// through; in a folder every user may write to, another user's entry is not replaced at all).
std::optional<QString> replaceFileAt(const QString& path, const QByteArray& bytes);
/// The reason a file is not written through `link`, another user's.
QString foreignLinkReason(const QString& link);

} // namespace mivo::relay
