/*
 * Stores lines oldest first and reverses them on reading; m_length tracks their total size for
 * text().
 */
#include "outputtext.h"

namespace mivo::relay
{

void OutputText::prepend(const QString& line)
{
    m_lines.append(line);
    m_length += line.size();
    // Emitted last, so a slot calling text() already finds the line.
    emit linePrepended(line);
}

QString OutputText::text() const
{
    QString out;
    out.reserve(m_length);
    for (auto it = m_lines.crbegin(); it != m_lines.crend(); ++it)
        out.append(*it);
    return out;
}

void OutputText::clear()
{
    // Already empty: no cleared() goes out.
    if (m_lines.isEmpty())
        return;
    m_lines.clear();
    m_length = 0;
    emit cleared();
}

} // namespace mivo::relay
