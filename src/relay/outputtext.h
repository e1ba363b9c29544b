#pragma once

#include <QObject>
#include <QStringList>

namespace mivo::relay
{

/// The protocol lines made so far, newest first, as the main screen shows them. A new line goes
/// in front in constant time; views follow linePrepended() rather than re-reading text().
class OutputText : public QObject
{
    Q_OBJECT
public:
    explicit OutputText(QObject* parent = nullptr) : QObject(parent) {}

    void prepend(const QString& line);
    /// All lines, newest first, joined without a separator (each line ends in its own CR LF).
    /// Builds the whole text: meant for a view's first fill, not for every line.
    QString text() const;
    qsizetype lineCount() const { return m_lines.size(); }
    /// A line by the order it came in: 0 is the oldest.
    const QString& at(qsizetype index) const { return m_lines.at(index); }
    void clear();

signals:
    void linePrepended(const QString& line);
    void cleared();

private:
    QStringList m_lines; // oldest first, so that a new line is an append
    qsizetype m_length = 0;
};

} // namespace mivo::relay
