#pragma once

#include <QByteArray>
#include <QString>

namespace mivo::testsupport
{

/// The Mivo line of a record with non-negative values, written out independently of the
/// program's formatter: "TN", bib and sequence 4 wide, channel 2 wide, the time of day with five
/// decimals and the day count; `separator` ' ' for the protocol, ',' for the CSV.
inline QByteArray expectedLine(qint64 bib, qint64 sqn, qint64 channel, qint64 time,
                               char separator = ' ')
{
    const qint64 s = time / 10000;
    const QString format = QStringLiteral("TN_%4lld_%4lld_%2lld_%02lld:%02lld:%02lld.%04lld0_%05lld\t\r\n")
                               .replace(u'_', QChar::fromLatin1(separator));
    return QString::asprintf(qPrintable(format), bib, sqn, channel, s / 3600 % 24, s / 60 % 60,
                             s % 60, time % 10000, time / 864000000)
        .toLatin1();
}

} // namespace mivo::testsupport
