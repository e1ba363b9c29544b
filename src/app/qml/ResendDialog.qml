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
    property int count: 0

    function ask(fromLine, shownLine, lines) {
        line = fromLine
        shown = shownLine
        count = lines
        open()
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(implicitWidth, parent.width - 48)
    modal: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    title: "Resend from here ?"

    contentItem: Item {
        implicitWidth: Math.max(Math.min(resendText.implicitWidth, 300), shownLine.implicitWidth)
        implicitHeight: column.implicitHeight
        Column {
            id: column
            width: parent.width
            spacing: 8
            Label {
                id: resendText
                objectName: "resendText"
                width: parent.width
                text: dialog.count === 1
                      ? "This line goes to the timing application once more:"
                      : "This line and the later ones, " + dialog.count
                        + " times so far, go to the timing application once more:"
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
