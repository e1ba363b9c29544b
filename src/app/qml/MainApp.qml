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
    }

    // Chosen once, when the root is built; the first screen is in place before the window shows.
    Component.onCompleted: replaceScreen(AppState.hasUser ? sessionView : loginView)

    // Every move puts a fresh screen in place of the current one, which goes with its state.
    function replaceScreen(screen) {
        const component = screen.component()
        if (component.status !== Component.Ready) {
            // A screen that cannot be made leaves the current one in place, and says why.
            console.error("error: screen", screen.file, "cannot be made:", component.errorString())
            return
        }
        const item = stack.depth === 0 ? stack.push(component) : stack.replace(component)
        screen.made(item)
    }

    // A screen, made from its file when it is first shown: the first screen comes up without
    // compiling the others, nor loading the modules only they import (the file dialog's).
    component Screen: QtObject {
        required property string file
        property Component loaded: null
        // A screen just made and put in place, for its signals to be connected.
        signal made(Item screen)

        function component() {
            if (!loaded)
                loaded = Qt.createComponent(file)
            return loaded
        }
    }

    Screen {
        id: loginView
        file: "LoginView.qml"
        onMade: screen => screen.signedIn.connect(() => root.replaceScreen(sessionView))
    }
    Screen {
        id: sessionView
        file: "SessionView.qml"
        onMade: screen => {
            screen.sessionChosen.connect(() => root.replaceScreen(mainScreen))
            screen.signedOut.connect(() => root.replaceScreen(loginView))
        }
    }
    Screen {
        id: mainScreen
        file: "MainScreen.qml"
        onMade: screen => {
            screen.changeRequested.connect(() => root.replaceScreen(sessionView))
            screen.signedOut.connect(() => root.replaceScreen(loginView))
        }
    }
}
