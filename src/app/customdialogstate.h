#pragma once

#include <QObject>
#include <QQmlEngine>

namespace mivo::app
{

/// The clearing confirmation's state: its check box, which "Yes" waits for. Used only by
/// CustomDialog; each opening of the dialog makes a new one.
class CustomDialogState : public QObject
{
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(bool checked READ checked WRITE setChecked NOTIFY checkedChanged)
    Q_PROPERTY(bool yesEnabled READ checked NOTIFY checkedChanged)

public:
    using QObject::QObject;

    bool checked() const { return m_checked; }
    void setChecked(bool checked);

signals:
    void checkedChanged();

private:
    bool m_checked = false;
};

} // namespace mivo::app
