import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Mivo

// Asks for the file to save to where the platform has no file dialog of its own: a name (into
// the documents folder) or a whole path. SavePathDialogState decides which file that is and
// when "Save" only asks before a file is replaced.
Dialog {
    id: dialog
    objectName: "savePathDialog"
    signal chosen(string path)
    signal cancelled()

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: parent.width - 32
    modal: true
    closePolicy: Popup.CloseOnEscape
    title: "Please select an output file:"

    SavePathDialogState {
        id: dialogState
        onChosen: path => {
            dialog.close()
            dialog.chosen(path)
        }
    }

    // Opens on a file that exists already, the question already asked: "Save" replaces it.
    function ask(path) {
        dialogState.preset(path)
        open()
    }

    onOpened: {
        dialogState.opened()
        nameField.text = dialogState.text
        nameField.forceActiveFocus()
    }
    onRejected: cancelled()

    contentItem: Column {
        spacing: 4
        TextField {
            id: nameField
            objectName: "savePathField"
            width: parent.width
            placeholderText: "File name (*.csv)"
            Accessible.name: placeholderText
            onTextEdited: dialogState.edit(text)
            onAccepted: dialogState.save()
        }
        Label {
            objectName: "savePathHint"
            width: parent.width
            text: dialogState.hint
            color: dialogState.replacing || dialogState.folderNamed
                   ? Material.color(Material.DeepOrange)
                                         : Material.hintTextColor
            font.pixelSize: 12
            wrapMode: Text.Wrap
            Accessible.name: text
        }
    }

    footer: Row {
        layoutDirection: Qt.RightToLeft
        padding: 8
        spacing: 8
        // Right to left: the last in the code stands first on the screen.
        Button {
            text: "Save"
            flat: true
            enabled: dialogState.saveEnabled
            Accessible.name: text
            Accessible.onPressAction: if (enabled) clicked()
            onClicked: dialogState.save()
        }
        Button {
            text: "Cancel"
            flat: true
            Accessible.name: text
            Accessible.onPressAction: clicked()
            onClicked: dialog.reject()
        }
    }
}
