#pragma once

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

namespace mivo::apptest
{

/// Finds and works the controls of a shown window the way an operator (or a screen reader)
/// does: by the text they show, which every control carries as its accessible name.
class ViewDriver
{
public:
    explicit ViewDriver(QQuickWindow* window) : m_window(window) {}

    QQuickWindow* window() const { return m_window; }

    static QString accessibleName(const QQuickItem* item)
    {
        for (QObject* child : item->children()) {
            if (qstrcmp(child->metaObject()->className(), "QQuickAccessibleAttached") == 0)
                return child->property("name").toString();
        }
        return {};
    }

    /// Every visible item with this accessible name, screens and popups alike; only those of
    /// a given class (QQuickCheckBox, ...) when one is named. Labels carry their text too.
    QList<QQuickItem*> allNamed(const QString& name, const char* className = nullptr) const
    {
        QList<QQuickItem*> found;
        collect(m_window->contentItem(), [&](QQuickItem* item) {
            if (accessibleName(item) == name && (!className || item->inherits(className)))
                found << item;
        });
        return found;
    }

    /// The one visible item with this accessible name (and class), or null.
    QQuickItem* named(const QString& name, const char* className = nullptr) const
    {
        const auto items = allNamed(name, className);
        return items.size() == 1 ? items.first() : nullptr;
    }

    /// Visible items by objectName.
    QList<QQuickItem*> allByObjectName(const QString& objectName) const
    {
        QList<QQuickItem*> found;
        collect(m_window->contentItem(), [&](QQuickItem* item) {
            if (item->objectName() == objectName)
                found << item;
        });
        return found;
    }

    QQuickItem* byObjectName(const QString& objectName) const
    {
        const auto items = allByObjectName(objectName);
        return items.size() == 1 ? items.first() : nullptr;
    }

    /// The screen on the stack once no move is under way ("loginView", "sessionView",
    /// "mainScreen"), or empty while one is.
    QString screen() const
    {
        auto* stack = m_window->findChild<QQuickItem*>(QStringLiteral("screenStack"));
        if (!stack || stack->property("busy").toBool())
            return {};
        auto* current = stack->property("currentItem").value<QQuickItem*>();
        return current ? current->objectName() : QString();
    }

    /// False when there is no such item to click.
    [[nodiscard]] bool click(QQuickItem* item) const
    {
        if (!item)
            return false;
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(m_window, Qt::LeftButton, {}, centre.toPoint());
        return true;
    }

    void clickAt(QPoint scenePoint) const
    {
        QTest::mouseClick(m_window, Qt::LeftButton, {}, scenePoint);
    }

    /// Clicks into a text field and types, one key at a time (Latin-1 only). False when there
    /// is no such field.
    [[nodiscard]] bool type(QQuickItem* field, const QString& text) const
    {
        if (!field)
            return false;
        if (!field->hasActiveFocus() && !click(field))
            return false;
        for (const QChar c : text)
            QTest::keyClick(m_window, char(c.toLatin1()));
        return true;
    }

    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = {}) const
    {
        QTest::keyClick(m_window, key, modifiers);
    }

    void keySequence(QKeySequence::StandardKey key) const
    {
        QTest::keySequence(m_window, QKeySequence(key));
    }

private:
    template <typename F> static void collect(QQuickItem* item, const F& f)
    {
        if (!item->isVisible())
            return;
        f(item);
        for (QQuickItem* child : item->childItems())
            collect(child, f);
    }

    QQuickWindow* m_window;
};

} // namespace mivo::apptest
