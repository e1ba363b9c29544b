#include "outputdocument.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace mivo::app
{

namespace
{
// What a line ends with on the wire; the box shows it as a line break.
const QString lineEnd = QStringLiteral("\t\r\n");
} // namespace

void OutputDocument::setDocument(QQuickTextDocument* document)
{
    if (m_document == document)
        return;
    m_document = document;
    if (m_document)
        m_document->textDocument()->setUndoRedoEnabled(false); // else it keeps every insert
    emit documentChanged();
}

void OutputDocument::prepend(const QString& line)
{
    if (!m_document)
        return;
    QTextDocument* doc = m_document->textDocument();
    QString shown = line.endsWith(lineEnd) ? line.chopped(lineEnd.size()) : line;
    const bool first = doc->isEmpty();
    QTextCursor cursor(doc);
    cursor.movePosition(QTextCursor::Start);
    cursor.insertText(shown);
    if (!first)
        cursor.insertBlock();
}

QString OutputDocument::text() const
{
    if (!m_document)
        return {};
    QString out;
    const QTextDocument* doc = m_document->textDocument();
    if (doc->isEmpty())
        return out;
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next())
        out += block.text() + lineEnd;
    return out;
}

} // namespace mivo::app
