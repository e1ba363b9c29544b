import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Mivo

// Asks whether to clear a session that already holds records. "Yes" waits for the check box;
// a click outside does nothing.
Dialog {
    id: dialog
    objectName: "customDialog"
    signal answered(string answer)

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(implicitWidth, parent.width - 48)
    modal: true
    closePolicy: Popup.NoAutoClose

    function answer(text) {
        close()
        answered(text)
    }

    CustomDialogState { id: dialogState }

    contentItem: Column {
        objectName: "customDialogContent"
        spacing: 4
        Accessible.role: Accessible.Dialog
        Accessible.name: "The session is not Empty. Clear it ?"
        Label {
            text: "The session is not Empty. Clear it ?"
            font.pixelSize: 18
            wrapMode: Text.Wrap
            Accessible.name: text
        }
        CheckBox {
            objectName: "clearCheckBox"
            checked: dialogState.checked
            onToggled: dialogState.checked = checked
            Accessible.name: "Clear Session"
            Accessible.onToggleAction: {
                toggle()
                toggled()
            }
            Accessible.onPressAction: {
                toggle()
                toggled()
            }
        }
        // A plain label: only the box toggles, and it carries this name itself.
        Label {
            text: "Clear Session"
        }
    }

    footer: Row {
        layoutDirection: Qt.RightToLeft
        padding: 8
        spacing: 8
        // Right to left: the last in the code stands first on the screen.
        Button {
            text: "No"
            flat: true
            Accessible.name: text
            Accessible.onPressAction: if (enabled) clicked()
            onClicked: dialog.answer("No")
        }
        Button {
            text: "Yes"
            flat: true
            enabled: dialogState.yesEnabled
            Material.foreground: Material.DeepOrange
            Accessible.name: text
            Accessible.onPressAction: if (enabled) clicked()
            onClicked: dialog.answer("Yes")
        }
    }
}
