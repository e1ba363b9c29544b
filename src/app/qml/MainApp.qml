import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Mivo

// The application root: the one window and the stack that holds one screen at a time. The
// window's size, buttons and title are set up by the program before it is shown.
ApplicationWindow {
    id: root

    Material.theme: Material.Light
    Material.primary: "#2196F3"
    Material.accent: "#2196F3"
    locale: Qt.locale("en_US")
    // Buttons show their texts as written, not in capitals.
    font.capitalization: Font.MixedCase

    StackView {
        id: stack
        objectName: "screenStack"
        anchors.fill: parent
        // Chosen once, when the root is built.
        initialItem: AppState.hasUser ? sessionView : loginView
    }

    // Every move puts a fresh screen in place of the current one, which goes with its state.
    function replaceScreen(screen) {
        stack.replace(screen)
    }

    Component {
        id: loginView
        LoginView {
            onSignedIn: root.replaceScreen(sessionView)
        }
    }
    Component {
        id: sessionView
        SessionView {
            onSessionChosen: root.replaceScreen(mainScreen)
            onSignedOut: root.replaceScreen(loginView)
        }
    }
    Component {
        id: mainScreen
        MainScreen {
            onChangeRequested: root.replaceScreen(sessionView)
            onSignedOut: root.replaceScreen(loginView)
        }
    }
}
