#pragma once

#include <sessiontimes.h>

#include <QAbstractListModel>
#include <QQmlEngine>

namespace mivo::app
{

/// The output box's lines for a list view, newest first: the lines of the session's records,
/// each new one a row put in at the top, so the box lays out only what it shows however many
/// lines it holds. Lines are selected whole (a press, a drag, a shift-click, select all) and
/// copied as shown.
class OutputLines : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the main screen's state owns its lines")
    Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY selectionChanged)

public:
    enum Role { LineRole = Qt::UserRole + 1, SelectedRole };

    explicit OutputLines(const relay::SessionTimes& times, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    bool hasSelection() const { return m_anchor >= 0; }
    /// Selects the line at `row`, or everything from the anchor to it when `extend`.
    Q_INVOKABLE void select(int row, bool extend);
    Q_INVOKABLE void selectAll();
    Q_INVOKABLE void clearSelection();
    /// The selected lines as shown, newest first, one per text line.
    Q_INVOKABLE QString selectedText() const;
    /// Puts selectedText() on the clipboard.
    Q_INVOKABLE void copy() const;
    /// Every line as shown, newest first, one per text line.
    Q_INVOKABLE QString shownText() const;

    Q_INVOKABLE bool isSelected(int row) const { return row >= 0 && row < m_shown && selected(idOf(row)); }
    /// The line at `row`, counting the session's lines from the oldest (0); -1 for no row.
    Q_INVOKABLE int lineOfRow(int row) const { return row >= 0 && row < m_shown ? int(idOf(row)) : -1; }
    /// The line at `row` as shown, whether or not the view has it laid out; empty for no row.
    Q_INVOKABLE QString shownLine(int row) const;

    /// The row a line's menu opened from the keyboard is for, given the rows in sight
    /// (`firstInSight` to `lastInSight`, -1 for none): the first selected one, else the top one.
    Q_INVOKABLE int menuRow(int firstInSight, int lastInSight) const;
    /// The line a menu opens for stands out: it is selected, unless it is part of the selection
    /// already (which then stays, for "Copy").
    Q_INVOKABLE void markForMenu(int row);

signals:
    void selectionChanged();

private:
    // A line's id is its place among the session's lines, oldest first; it never changes.
    qsizetype idOf(int row) const { return m_shown - 1 - row; }
    int rowOf(qsizetype id) const { return int(m_shown - 1 - id); }
    void recordsAppended();
    bool selected(qsizetype id) const;
    void setSelection(qsizetype anchor, qsizetype end);
    QString shown(qsizetype id) const;

    const relay::SessionTimes& m_times;
    qsizetype m_shown = 0; ///< lines the view has been told of
    qsizetype m_anchor = -1;
    qsizetype m_end = -1;
};

} // namespace mivo::app
