/*
 * Presents the session's lines to a list view with the newest at row 0 and keeps one selection
 * over them. Rows shift whenever lines arrive, so the selection is held as two line ids, and
 * idOf() and rowOf() convert through m_shown. Growth enters by recordsAppended(), which moves
 * m_shown inside the insert announcement; changes to the selection go through setSelection(),
 * which tells the view which rows to redraw.
 */
#include "outputlines.h"

#include <QClipboard>
#include <QGuiApplication>
#include <algorithm>

namespace mivo::app
{

namespace
{
const QByteArray lineEnd = QByteArrayLiteral("\t\r\n");
}

OutputLines::OutputLines(const relay::SessionTimes& times, QObject* parent)
    : QAbstractListModel(parent), m_times(times), m_shown(times.lineCount())
{
    connect(&m_times, &relay::SessionTimes::appended, this, &OutputLines::recordsAppended);
}

int OutputLines::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_shown);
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

// The new lines go in at the top, the newest first.
void OutputLines::recordsAppended()
{
    const qsizetype added = m_times.lineCount() - m_shown;
    if (added <= 0)
        return;
    // m_shown may change only between begin and end, as rowCount() and idOf() both follow from it.
    // With 10 lines shown and 13 now held, rows 0 to 2 are announced.
    beginInsertRows({}, 0, int(added - 1));
    m_shown = m_times.lineCount();
    endInsertRows();
}

QString OutputLines::shown(qsizetype id) const
{
    const QByteArray& line = m_times.lineAt(id);
    return QString::fromLatin1(line.endsWith(lineEnd) ? line.chopped(lineEnd.size()) : line);
}

bool OutputLines::selected(qsizetype id) const
{
    // The anchor can be the newer or the older end, depending on which way the selection was
    // extended.
    return m_anchor >= 0 && id >= std::min(m_anchor, m_end) && id <= std::max(m_anchor, m_end);
}

void OutputLines::select(int row, bool extend)
{
    if (row < 0 || row >= rowCount())
        return;
    const qsizetype id = idOf(row);
    // Extending moves only the far end: from anchor 4, a step to 7 selects 4 to 7, and a further
    // one to 2 selects 2 to 4.
    setSelection(extend && m_anchor >= 0 ? m_anchor : id, id);
}

void OutputLines::selectAll()
{
    // The ends are fixed ids, so lines that arrive later stay outside the selection.
    if (rowCount() > 0)
        setSelection(m_shown - 1, 0);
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
        // -1 stands for no selection and must not become a row.
        if (id < 0)
            continue;
        low = low < 0 ? id : std::min(low, id);
        high = std::max(high, id);
    }
    m_anchor = anchor;
    m_end = end;
    // The highest id is the topmost row, hence the swapped order: with 10 lines shown, ids 2 to 5
    // are rows 4 to 7.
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
    lines.reserve(m_shown);
    for (qsizetype id = m_shown - 1; id >= 0; --id)
        lines << shown(id);
    return lines.join(u'\n');
}

QString OutputLines::shownLine(int row) const
{
    return row >= 0 && row < m_shown ? shown(idOf(row)) : QString();
}

int OutputLines::menuRow(int firstInSight, int lastInSight) const
{
    if (firstInSight < 0 || firstInSight >= m_shown)
        return -1;
    // A negative last row means the search runs to the end of the list.
    const int last = lastInSight < 0 ? int(m_shown) - 1 : std::min(lastInSight, int(m_shown) - 1);
    for (int row = firstInSight; row <= last; ++row)
        if (isSelected(row))
            return row;
    return firstInSight;
}

void OutputLines::markForMenu(int row)
{
    if (row >= 0 && !isSelected(row))
        select(row, false);
}

} // namespace mivo::app
