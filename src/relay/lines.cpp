#include "lines.h"

#include <QMetaType>
#include <array>
#include <cstring>
#include <utility>

namespace mivo::relay
{

using cloud::TimeField;

namespace
{

// The decimal digits of |value|, in `buffer`, ending at its end; returns where they start.
char* digitsOf(qint64 value, std::array<char, 24>& buffer)
{
    // The magnitude as unsigned, so that the smallest qint64 has one too.
    quint64 magnitude = value < 0 ? 0 - quint64(value) : quint64(value);
    char* at = buffer.data() + buffer.size();
    do {
        *--at = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    return at;
}

// A line written into a buffer on the stack and copied into its QByteArray once. A line is made
// each time the relay, the output box or the export needs it; a QByteArray grown a piece at a
// time costs several times as much.
class LineBuffer
{
public:
    void append(char c) { *m_end++ = c; }
    void append(const char* text, qsizetype count)
    {
        std::memcpy(m_end, text, std::size_t(count));
        m_end += count;
    }
    void fill(qsizetype count, char c)
    {
        std::memset(m_end, c, std::size_t(count));
        m_end += count;
    }
    QByteArray bytes() const { return QByteArray(m_buffer.data(), m_end - m_buffer.data()); }

private:
    // Five numbers of at most 20 digits and a sign, their padding and the separators fit.
    std::array<char, 192> m_buffer;
    char* m_end = m_buffer.data();
};

// Right-aligned in `width` characters, spaces on the left; the sign stays next to the digits.
void appendSpacePadded(LineBuffer& out, qint64 value, int width)
{
    std::array<char, 24> buffer;
    const char* digits = digitsOf(value, buffer);
    const qsizetype count = buffer.data() + buffer.size() - digits + (value < 0 ? 1 : 0);
    if (count < width)
        out.fill(width - count, ' ');
    if (value < 0)
        out.append('-');
    out.append(digits, buffer.data() + buffer.size() - digits);
}

// Zeros between the sign and the digits up to `width` characters, the sign counted.
void appendZeroPadded(LineBuffer& out, qint64 value, int width)
{
    std::array<char, 24> buffer;
    const char* digits = digitsOf(value, buffer);
    const qsizetype count = buffer.data() + buffer.size() - digits;
    const qsizetype fill = width - count - (value < 0 ? 1 : 0);
    if (value < 0)
        out.append('-');
    if (fill > 0)
        out.fill(fill, '0');
    out.append(digits, count);
}

// Remainder that is never negative; the quotients elsewhere truncate toward zero.
qint64 floorMod(qint64 value, qint64 divisor)
{
    const qint64 r = value % divisor;
    return r < 0 ? r + divisor : r;
}

bool msgCmdIsZero(const cloud::DocumentFields& fields)
{
    if (fields.isCompact())
        return fields.integer(TimeField::MsgCmd) == 0;
    const QVariant value = fields.value(cloud::DocumentFields::nameOf(TimeField::MsgCmd));
    if (value.typeId() == QMetaType::Double)
        return value.toDouble() == 0.0;
    return fields.integer(TimeField::MsgCmd) == 0;
}

struct LineFields {
    qint64 bib;
    qint64 inSqn;
    qint64 chN;
    qint64 time;
};

std::optional<LineFields> lineFields(const cloud::Document& record)
{
    const cloud::DocumentFields& fields = record.fields();
    const std::optional<qint64> time = fields.integer(TimeField::Time);
    if (!time || !msgCmdIsZero(fields))
        return std::nullopt;
    const std::optional<qint64> bib = fields.integer(TimeField::Bib);
    const std::optional<qint64> inSqn = fields.integer(TimeField::InSqn);
    const std::optional<qint64> chN = fields.integer(TimeField::ChN);
    if (!bib || !inSqn || !chN)
        return std::nullopt;
    return LineFields{*bib, *inSqn, *chN, *time};
}

std::optional<QByteArray> formatLine(const cloud::Document& record, char separator)
{
    const std::optional<LineFields> fields = lineFields(record);
    if (!fields)
        return std::nullopt;

    const qint64 t = fields->time;
    const qint64 totalSeconds = t / 10000;
    const qint64 totalMinutes = totalSeconds / 60;
    const qint64 totalHours = totalMinutes / 60;

    LineBuffer line;
    line.append("TN", 2);
    line.append(separator);
    appendSpacePadded(line, fields->bib, 4);
    line.append(separator);
    appendSpacePadded(line, fields->inSqn, 4);
    line.append(separator);
    appendSpacePadded(line, fields->chN, 2);
    line.append(separator);
    appendZeroPadded(line, floorMod(totalHours, 24), 2);
    line.append(':');
    appendZeroPadded(line, floorMod(totalMinutes, 60), 2);
    line.append(':');
    appendZeroPadded(line, floorMod(totalSeconds, 60), 2);
    line.append('.');
    appendZeroPadded(line, floorMod(t, 10000), 4);
    line.append('0');
    line.append(separator);
    appendZeroPadded(line, totalHours / 24, 5);
    line.append("\t\r\n", 3);
    return line.bytes();
}

} // namespace

std::optional<qint64> integerTime(const cloud::Document& record)
{
    return record.fields().integer(TimeField::Time);
}

bool givesLine(const cloud::Document& record)
{
    return lineFields(record).has_value();
}

std::optional<QByteArray> convertDocToMivoProtocol(const cloud::Document& record)
{
    return formatLine(record, ' ');
}

std::optional<QByteArray> convertDocToCsv(const cloud::Document& record)
{
    return formatLine(record, ',');
}

} // namespace mivo::relay
