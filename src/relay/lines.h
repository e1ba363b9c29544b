#pragma once

#include <document.h>

#include <QByteArray>
#include <optional>

namespace mivo::relay
{

/// The Mivo protocol line of a time record ("TN  bib  sqn ch hh:mm:ss.fffff days" with fixed
/// field widths, ending in TAB CR LF), or none when the record gives no line: its msgCmd is not
/// a number equal to 0, or bib, inSqn, chN or time is not an integer.
std::optional<QByteArray> convertDocToMivoProtocol(const cloud::Document& record);

/// Whether the record gives a protocol line (without making it).
bool givesLine(const cloud::Document& record);

/// The same line with commas between the fields, made from the record's fields. The export
/// makes its lines from the protocol lines (csvFromProtocolLine()); this stays as the
/// independent reckoning of a CSV line that the tests hold them against.
std::optional<QByteArray> convertDocToCsv(const cloud::Document& record);

/// The CSV line of a protocol line: the same fields, a comma in place of each separating space.
QByteArray csvFromProtocolLine(const QByteArray& protocolLine);

/// The record's `time` (in 1/10000 s) when it holds an integer, else none.
std::optional<qint64> integerTime(const cloud::Document& record);

} // namespace mivo::relay
