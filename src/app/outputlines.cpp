#include "outputlines.h"

#include <QClipboard>
#include <QGuiApplication>
#include <algorithm>

namespace mivo::app
{

namespace
{
const QString lineEnd = QStringLiteral("\t\r\n");
}

OutputLines::OutputLines(relay::OutputText& lines, QObject* parent)
    : QAbstractListModel(parent), m_lines(lines)
{
}

int OutputLines::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_lines.lineCount());
}

QVariant OutputLines::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const qsizetype id = idOf(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case LineRole:
        return shown(id);
    case SelectedRole:
        return selected(id);
    default:
        return {};
    }
}

QHash<int, QByteArray> OutputLines::roleNames() const
{
    return {{LineRole, "line"}, {SelectedRole, "selected"}};
}

void OutputLines::prepend(const QString& line)
{
    beginInsertRows({}, 0, 0);
    m_lines.prepend(line);
    endInsertRows();
}

QString OutputLines::shown(qsizetype id) const
{
    const QString& line = m_lines.at(id);
    return line.endsWith(lineEnd) ? line.chopped(lineEnd.size()) : line;
}

bool OutputLines::selected(qsizetype id) const
{
    return m_anchor >= 0 && id >= std::min(m_anchor, m_end) && id <= std::max(m_anchor, m_end);
}

void OutputLines::select(int row, bool extend)
{
    if (row < 0 || row >= rowCount())
        return;
    const qsizetype id = idOf(row);
    setSelection(extend && m_anchor >= 0 ? m_anchor : id, id);
}

void OutputLines::selectAll()
{
    if (rowCount() > 0)
        setSelection(m_lines.lineCount() - 1, 0);
}

void OutputLines::clearSelection()
{
    setSelection(-1, -1);
}

void OutputLines::setSelection(qsizetype anchor, qsizetype end)
{
    if (anchor == m_anchor && end == m_end)
        return;
    // The rows whose look may change: the old selection and the new one.
    qsizetype low = -1;
    qsizetype high = -1;
    for (qsizetype id : {m_anchor, m_end, anchor, end}) {
        if (id < 0)
            continue;
        low = low < 0 ? id : std::min(low, id);
        high = std::max(high, id);
    }
    m_anchor = anchor;
    m_end = end;
    if (low >= 0)
        emit dataChanged(index(rowOf(high)), index(rowOf(low)), {SelectedRole});
    emit selectionChanged();
}

QString OutputLines::selectedText() const
{
    if (m_anchor < 0)
        return {};
    QStringList lines;
    for (qsizetype id = std::max(m_anchor, m_end); id >= std::min(m_anchor, m_end); --id)
        lines << shown(id);
    return lines.join(u'\n');
}

void OutputLines::copy() const
{
    if (hasSelection())
        QGuiApplication::clipboard()->setText(selectedText());
}

QString OutputLines::shownText() const
{
    QStringList lines;
    lines.reserve(m_lines.lineCount());
    for (qsizetype id = m_lines.lineCount() - 1; id >= 0; --id)
        lines << shown(id);
    return lines.join(u'\n');
}

} // namespace mivo::app
