import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Mivo

// The session selection screen: the session number, "Next", and the clearing of a session
// that already holds records.
Page {
    id: view
    objectName: "sessionView"
    // The session is chosen (and cleared when asked): the main screen comes next.
    signal sessionChosen()
    signal signedOut()

    SessionViewState {
        id: sessionState
        onSessionChosen: view.sessionChosen()
        onSnackBarRequested: message => snackBar.show(message)
        onClearConfirmationRequested: {
            const dialog = confirmation.createObject(view)
            dialog.answered.connect(answer => {
                dialog.destroy()
                sessionState.clearSessionAnswered(answer)
            })
            dialog.open()
        }
    }

    header: AppBar { title: "Select a Timing session" }

    // A digits-only field whose label floats above it while it has the focus or text.
    component SessionNumberField: Item {
        id: field
        required property SessionViewState viewState
        readonly property bool floating: input.activeFocus || input.length > 0
        readonly property int labelHeight: 18

        implicitWidth: 140
        implicitHeight: labelHeight + input.implicitHeight

        TextField {
            id: input
            objectName: "sessionNumberField"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            horizontalAlignment: TextInput.AlignHCenter
            inputMethodHints: Qt.ImhDigitsOnly
            // The number "Next" was pressed for stays until that attempt ends.
            readOnly: field.viewState.busy
            font.pixelSize: 18
            Accessible.name: "Timing Session Nr"
            Component.onCompleted: text = field.viewState.text
            // Whatever came in, typed or pasted, only its digits stay.
            onTextEdited: {
                field.viewState.edit(text, cursorPosition)
                if (text !== field.viewState.text) {
                    text = field.viewState.text
                    cursorPosition = field.viewState.cursorPosition
                }
            }
        }

        Label {
            objectName: "sessionNumberLabel"
            text: "Timing Session Nr"
            anchors.horizontalCenter: parent.horizontalCenter
            y: field.floating ? 0 : input.y + input.topPadding
               + (input.height - input.topPadding - input.bottomPadding - height) / 2
            font.pixelSize: field.floating ? 13 : 16
            color: input.activeFocus ? Material.accentColor : Material.hintTextColor
            Behavior on y { NumberAnimation { duration: 150; easing.type: Easing.OutCubic } }
            Behavior on font.pixelSize { NumberAnimation { duration: 150 } }
        }

        Label {
            objectName: "sessionNumberHint"
            text: "Enter a value"
            visible: input.activeFocus && input.length === 0
            anchors.horizontalCenter: parent.horizontalCenter
            y: input.y + input.topPadding
               + (input.height - input.topPadding - input.bottomPadding - height) / 2
            font.pixelSize: 16
            color: Material.hintTextColor
        }
    }

    Column {
        anchors.top: parent.top
        anchors.topMargin: 20
        anchors.horizontalCenter: parent.horizontalCenter

        SessionNumberField {
            anchors.horizontalCenter: parent.horizontalCenter
            viewState: sessionState
        }
        Item { width: 1; height: 60 }
        Button {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Next"
            enabled: sessionState.nextEnabled
            Accessible.name: text
            Accessible.onPressAction: if (enabled) clicked()
            onClicked: sessionState.next()
        }
        Item { width: 1; height: 60 }
        UserRow {
            anchors.horizontalCenter: parent.horizontalCenter
            onSignedOut: view.signedOut()
        }
    }

    Component {
        id: confirmation
        CustomDialog {}
    }

    ProgressDialog {
        label: "Clear Session ..."
        visible: sessionState.clearing
    }

    SnackBar { id: snackBar }
}
