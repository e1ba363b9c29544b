import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A spinner over a one-line label. The operator cannot dismiss it; its screen's code closes it
// when the operation behind it ends.
Popup {
    id: dialog
    objectName: "progressDialog"
    property string label

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.NoAutoClose
    padding: 24

    contentItem: Column {
        objectName: "progressDialogContent"
        spacing: 16
        Accessible.role: Accessible.Dialog
        Accessible.name: dialog.label
        BusyIndicator {
            anchors.horizontalCenter: parent.horizontalCenter
            running: dialog.visible
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: dialog.label
            maximumLineCount: 1
            Accessible.name: text
        }
    }
}
