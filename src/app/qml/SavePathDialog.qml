import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Mivo

// Asks for the file to save to where the platform has no file dialog of its own: a name (into
// the documents folder) or a whole path. The file written is the name with ".csv" added unless
// it ends in exactly ".csv"; when that file exists it is replaced only after a second "Save".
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

    property string confirmed: ""
    // What the next opening starts from (see ask()).
    property string preset: ""

    SavePathDialogState { id: paths }

    // Opens on a file that exists already, the question already asked: "Save" replaces it.
    function ask(path) {
        preset = path
        open()
    }

    function save() {
        const path = paths.target(nameField.text)
        if (path === "")
            return
        if (paths.exists(path) && confirmed !== path) {
            confirmed = path
            return
        }
        close()
        chosen(path)
    }

    onOpened: {
        nameField.text = preset
        confirmed = preset
        preset = ""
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
            onTextEdited: dialog.confirmed = ""
            onAccepted: dialog.save()
        }
        Label {
            width: parent.width
            text: dialog.confirmed !== ""
                  ? "The file exists already: \"Save\" again replaces it."
                  : "A name without a folder goes into " + paths.folder
            color: dialog.confirmed !== "" ? Material.color(Material.DeepOrange)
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
            enabled: nameField.text.trim().length > 0
            Accessible.name: text
            Accessible.onPressAction: if (enabled) clicked()
            onClicked: dialog.save()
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
