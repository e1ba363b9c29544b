#pragma once

#include <QByteArray>
#include <QList>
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

/// What a client received, as counted line by line: how many lines, and how often the time of
/// day (with its day count) went back from one line to the next.
struct LineOrder {
    int lines = 0;
    int stepsBack = 0;
};

inline LineOrder orderOf(const QByteArray& received)
{
    LineOrder order;
    QByteArray last;
    for (const QByteArray& line : received.split('\n')) {
        if (line.isEmpty())
            continue;
        ++order.lines;
        // "TN bib sqn ch HH:MM:SS.sssss ddddd": the day count, then the time of day.
        const QList<QByteArray> fields = line.simplified().split(' ');
        const QByteArray when = fields.value(5) + ' ' + fields.value(4);
        if (!last.isEmpty() && when < last)
            ++order.stepsBack;
        last = when;
    }
    return order;
}

} // namespace mivo::testsupport
