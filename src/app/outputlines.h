#pragma once

#include <outputtext.h>

#include <QAbstractListModel>
#include <QQmlEngine>

namespace mivo::app
{

/// The output box's lines for a list view, newest first: a new line is one row put in at the
/// top, so the box lays out only what it shows however many lines it holds. Lines are selected
/// whole (a press, a drag, a shift-click, select all) and copied as shown.
class OutputLines : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the main screen's state owns its lines")
    Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY selectionChanged)

public:
    enum Role { LineRole = Qt::UserRole + 1, SelectedRole };

    explicit OutputLines(relay::OutputText& lines, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    /// A protocol line (with its TAB CR LF ending) as the new first row.
    void prepend(const QString& line);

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

signals:
    void selectionChanged();

private:
    // Lines are kept oldest first; a line's id is its place there and never changes.
    qsizetype idOf(int row) const { return m_lines.lineCount() - 1 - row; }
    int rowOf(qsizetype id) const { return int(m_lines.lineCount() - 1 - id); }
    bool selected(qsizetype id) const;
    void setSelection(qsizetype anchor, qsizetype end);
    QString shown(qsizetype id) const;

    relay::OutputText& m_lines;
    qsizetype m_anchor = -1;
    qsizetype m_end = -1;
};

} // namespace mivo::app
