import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Mivo

// Asks, before the relay server starts, whether the records no client has had yet are sent to
// the next one. When the session's journal tells what the timing application already had, it
// also offers to continue from there. It closes with the answer's text ("Yes", "No" or
// "Continue"), a click outside without an answer.
Dialog {
    id: dialog
    objectName: "startDialog"
    signal answered(string answer)
    // "Continue", as what the session's journal says the timing application had allows it.
    property continueOffer offer

    function ask(journalOffer) {
        offer = journalOffer
        open()
    }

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
        implicitWidth: dialog.offer.continueOffered ? continueText.implicitWidth : 0
        implicitHeight: dialog.offer.continueOffered ? continueText.implicitHeight : 0
        Label {
            id: continueText
            objectName: "continueText"
            visible: dialog.offer.continueOffered
            width: parent.width
            // Laid out only while shown: a sentence laid out while the dialog is closed makes the
            // dialog's width depend on itself.
            text: visible ? dialog.offer.sentence : ""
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
            visible: dialog.offer.continueOffered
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
