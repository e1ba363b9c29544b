import QtQuick
import QtQuick.Controls.Material
import Mivo

// The application root: the one window and the stack that holds one screen at a time.
ApplicationWindow {
    id: window

    readonly property int fixedWidth: 400
    readonly property int fixedHeight: 530

    title: "Mivo Server Interface V1.3.0"
    width: fixedWidth
    height: fixedHeight
    minimumWidth: fixedWidth
    maximumWidth: fixedWidth
    minimumHeight: fixedHeight
    maximumHeight: fixedHeight
    flags: Qt.Window | Qt.WindowTitleHint | Qt.WindowSystemMenuHint
           | Qt.WindowMinimizeButtonHint | Qt.WindowCloseButtonHint

    StackView {
        id: stack
        objectName: "screenStack"
        anchors.fill: parent
        // Decided once, when the root is built.
        initialItem: AppState.hasUser ? sessionView : loginView
    }

    Component { id: loginView; LoginView {} }
    Component { id: sessionView; SessionView {} }
}
