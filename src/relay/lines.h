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

/// The same line with commas between the fields, as the CSV export writes it.
std::optional<QByteArray> convertDocToCsv(const cloud::Document& record);

/// The record's `time` (in 1/10000 s) when it holds an integer, else none.
std::optional<qint64> integerTime(const cloud::Document& record);

} // namespace mivo::relay
