#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickTextDocument>

namespace mivo::app
{

/// Puts lines at the top of a text area's document one at a time, without touching the rest of
/// the text, so that a box of many lines takes a new one as cheaply as its first.
class OutputDocument : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickTextDocument* document READ document WRITE setDocument NOTIFY documentChanged)

public:
    using QObject::QObject;

    QQuickTextDocument* document() const { return m_document; }
    void setDocument(QQuickTextDocument* document);

    /// A protocol line (its own TAB CR LF ending included) as the new first line.
    Q_INVOKABLE void prepend(const QString& line);
    /// Every line, newest first, as the lines were given.
    Q_INVOKABLE QString text() const;

signals:
    void documentChanged();

private:
    QPointer<QQuickTextDocument> m_document;
};

} // namespace mivo::app
