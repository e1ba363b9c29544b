import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// Confirms "Resend from here": says how many lines go to the timing application once more.
Dialog {
    id: dialog
    objectName: "resendDialog"
    signal confirmed(int line)
    property int line: -1
    property string shown
    // How many lines go again, said for the operator.
    property string sentence

    function ask(fromLine, shownLine, question) {
        line = fromLine
        shown = shownLine
        sentence = question
        open()
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(implicitWidth, parent.width - 48)
    modal: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    title: "Resend from here ?"

    // The question wraps at 300, or at the shown line when that is wider; the dialog's width
    // follows the content, never the reverse.
    contentItem: Column {
        spacing: 8
        Label {
            id: resendText
            objectName: "resendText"
            width: Math.max(Math.min(implicitWidth, 300), shownLine.implicitWidth)
            text: dialog.sentence
            wrapMode: Text.Wrap
            Accessible.name: text
        }
        Label {
            id: shownLine
            text: dialog.shown
            font.family: "RobotoMono"
            font.pixelSize: 13
            Accessible.name: text
        }
    }

    footer: Row {
        layoutDirection: Qt.RightToLeft
        padding: 8
        spacing: 8
        Button {
            text: "Cancel"
            flat: true
            Accessible.name: text
            Accessible.onPressAction: clicked()
            onClicked: dialog.close()
        }
        Button {
            text: "Resend"
            flat: true
            Accessible.name: text
            Accessible.onPressAction: clicked()
            onClicked: {
                dialog.close()
                dialog.confirmed(dialog.line)
            }
        }
    }
}
