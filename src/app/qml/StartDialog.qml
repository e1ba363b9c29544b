import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// Asks, before the relay server starts, whether the records no client has had yet are sent to
// the next one. When the session's journal tells what the timing application already had, it
// also offers to continue from there. A click outside closes it without an answer.
Dialog {
    id: dialog
    objectName: "startDialog"
    signal answered(string answer)
    // Records the journal says the timing application had; -1: no journal, no "Continue".
    property int had: -1
    // Records passed over before without their lines ("No Only New"): they count as had.
    property int passed: 0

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

    // Only with a journal: without one the dialog is its title and answers, nothing more.
    contentItem: Item {
        implicitWidth: dialog.had >= 0 ? continueText.implicitWidth : 0
        implicitHeight: dialog.had >= 0 ? continueText.implicitHeight : 0
        Label {
            id: continueText
            objectName: "continueText"
            visible: dialog.had >= 0
            width: parent.width
            text: !visible ? ""
                  : "The timing application already had " + dialog.had
                    + " times of this session"
                    + (dialog.passed > 0 ? " (and " + dialog.passed + " more were passed over)" : "")
                    + ". Continue sends it the others."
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
            text: "Continue"
            flat: true
            visible: dialog.had >= 0
            Accessible.name: text
            Accessible.onPressAction: if (visible) clicked()
            onClicked: dialog.answer("Continue")
        }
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
