#include "lines.h"

#include <QMetaType>
#include <limits>
#include <utility>

namespace mivo::relay
{

namespace
{

std::optional<qint64> asInteger(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
        return value.toLongLong();
    case QMetaType::ULongLong: {
        const qulonglong v = value.toULongLong();
        if (v > qulonglong(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(v);
    }
    default:
        return std::nullopt;
    }
}

bool isNumberZero(const QVariant& value)
{
    if (value.typeId() == QMetaType::Double)
        return value.toDouble() == 0.0;
    const std::optional<qint64> integer = asInteger(value);
    return integer && *integer == 0;
}

// Right-aligned in `width` characters, spaces on the left; the sign stays next to the digits.
void appendSpacePadded(QByteArray& out, qint64 value, int width)
{
    const QByteArray digits = QByteArray::number(value);
    if (digits.size() < width)
        out.append(width - digits.size(), ' ');
    out.append(digits);
}

// Zeros between the sign and the digits up to `width` characters, the sign counted.
void appendZeroPadded(QByteArray& out, qint64 value, int width)
{
    QByteArray digits = QByteArray::number(value);
    qsizetype fill = width - digits.size();
    if (value < 0) {
        out.append('-');
        digits.remove(0, 1);
    }
    if (fill > 0)
        out.append(fill, '0');
    out.append(digits);
}

// Remainder that is never negative; the quotients elsewhere truncate toward zero.
qint64 floorMod(qint64 value, qint64 divisor)
{
    const qint64 r = value % divisor;
    return r < 0 ? r + divisor : r;
}

std::optional<QByteArray> formatLine(const cloud::Document& record, char separator)
{
    const std::optional<qint64> time = integerTime(record);
    if (!time)
        return std::nullopt;
    if (!isNumberZero(record.field(QStringLiteral("msgCmd"))))
        return std::nullopt;
    const std::optional<qint64> bib = asInteger(record.field(QStringLiteral("bib")));
    const std::optional<qint64> inSqn = asInteger(record.field(QStringLiteral("inSqn")));
    const std::optional<qint64> chN = asInteger(record.field(QStringLiteral("chN")));
    if (!bib || !inSqn || !chN)
        return std::nullopt;

    const qint64 t = *time;
    const qint64 totalSeconds = t / 10000;
    const qint64 totalMinutes = totalSeconds / 60;
    const qint64 totalHours = totalMinutes / 60;

    QByteArray line;
    line.reserve(40);
    line.append("TN").append(separator);
    appendSpacePadded(line, *bib, 4);
    line.append(separator);
    appendSpacePadded(line, *inSqn, 4);
    line.append(separator);
    appendSpacePadded(line, *chN, 2);
    line.append(separator);
    appendZeroPadded(line, floorMod(totalHours, 24), 2);
    line.append(':');
    appendZeroPadded(line, floorMod(totalMinutes, 60), 2);
    line.append(':');
    appendZeroPadded(line, floorMod(totalSeconds, 60), 2);
    line.append('.');
    appendZeroPadded(line, floorMod(t, 10000), 4);
    line.append('0').append(separator);
    appendZeroPadded(line, totalHours / 24, 5);
    line.append("\t\r\n");
    return line;
}

} // namespace

std::optional<qint64> integerTime(const cloud::Document& record)
{
    return asInteger(record.field(QStringLiteral("time")));
}

std::optional<QByteArray> convertDocToMivoProtocol(const cloud::Document& record)
{
    return formatLine(record, ' ');
}

std::optional<QByteArray> convertDocToCsv(const cloud::Document& record)
{
    return formatLine(record, ',');
}

// Every field is right-aligned in its width and holds no space, so the first space after a
// value is the one that separates it from the next field; the others are padding.
QByteArray csvFromProtocolLine(const QByteArray& protocolLine)
{
    QByteArray csv = protocolLine;
    bool afterValue = false;
    for (char& c : csv) {
        if (c == '\t')
            break;
        if (c != ' ')
            afterValue = true;
        else if (std::exchange(afterValue, false))
            c = ',';
    }
    return csv;
}

} // namespace mivo::relay
