import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// Asks, before the relay server starts, whether the records no client has had yet are sent to
// the next one. A click outside closes it without an answer.
Dialog {
    id: dialog
    objectName: "startDialog"
    signal answered(string answer)

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(implicitWidth, parent.width - 48)
    modal: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    // A Dialog is no Item: it is named after its title and takes the dialog role by itself.
    title: "Resend old Times data ?"

    function answer(text) {
        answered(text)
        close()
    }

    footer: Row {
        layoutDirection: Qt.RightToLeft
        padding: 8
        spacing: 8
        // Right to left: the last in the code stands first on the screen.
        Button {
            text: "No Only New"
            flat: true
            Accessible.name: text
            Accessible.onPressAction: clicked()
            onClicked: dialog.answer("No")
        }
        Button {
            text: "Yes"
            flat: true
            Accessible.name: text
            Accessible.onPressAction: clicked()
            onClicked: dialog.answer("Yes")
        }
    }
}
