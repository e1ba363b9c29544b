import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import Mivo

// The screen the operator works on once a session is chosen: the relay server's status, the
// counters, the protocol lines newest first, and the CSV export.
Page {
    id: view
    objectName: "mainScreen"
    signal changeRequested()
    signal signedOut()

    MainScreenState {
        id: screenState
        objectName: "mainScreenState"
        onSnackBarRequested: message => snackBar.show(message)
        onPlatformSaveDialogRequested: saveDialog.open()
        onSaveDialogRequested: savePathDialog.open()
        onReplaceQuestionRequested: path => savePathDialog.ask(path)
    }
    header: AppBar {
        title: screenState.serverStatus
        titleSize: 18
    }

    Column {
        anchors.top: parent.top
        anchors.topMargin: 8
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 6

        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 8
            Label {
                objectName: "sessionLabel"
                anchors.verticalCenter: parent.verticalCenter
                text: screenState.sessionText
                font.pixelSize: 16
                Accessible.name: text
            }
            Button {
                text: "Change"
                font.pixelSize: 12
                enabled: !screenState.serverListening
                Accessible.name: text
                Accessible.onPressAction: if (enabled) clicked()
                onClicked: view.changeRequested()
            }
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Local Server"
            font.pixelSize: 20
            Accessible.name: text
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 12
            Button {
                text: "Start"
                enabled: !screenState.serverListening && AppState.hasSessionNumber
                Accessible.name: text
                Accessible.onPressAction: if (enabled) clicked()
                onClicked: startDialog.ask(screenState.continueOffer())
            }
            Button {
                text: "Stop"
                enabled: screenState.serverListening
                Accessible.name: text
                Accessible.onPressAction: if (enabled) clicked()
                onClicked: screenState.socketStopListen()
            }
        }
        Item {
            anchors.horizontalCenter: parent.horizontalCenter
            // 300 wide, wider when the counters need it (a session of tens of thousands), so
            // that the two never run into each other.
            width: Math.max(300, timesInSession.implicitWidth + sentToSocket.implicitWidth + 16)
            height: 30
            Label {
                id: timesInSession
                objectName: "timesInSession"
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                text: screenState.timesInSessionText
                font.pixelSize: 14
                Accessible.name: text
            }
            Label {
                id: sentToSocket
                objectName: "sentToSocket"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: screenState.sentCountText
                font.pixelSize: 14
                Accessible.name: text
            }
        }
        ServerOutputView {
            id: outputView
            lines: screenState.outputLines
            anchors.horizontalCenter: parent.horizontalCenter
            resendable: line => screenState.resendable(line)
            onResendRequested: (line, shown) =>
                resendDialog.ask(line, shown, screenState.resendSentence(line))
        }
        // "Save to File" ends 40 from the window's right edge; the feed's state takes the rest.
        Item {
            width: view.width - 2 * 40
            height: 30
            anchors.horizontalCenter: parent.horizontalCenter
            // What the feed is doing: a quiet mark while live times come in, the reason when not.
            Label {
                objectName: "feedStatus"
                anchors.left: parent.left
                anchors.right: saveButton.left
                anchors.rightMargin: 6
                anchors.verticalCenter: parent.verticalCenter
                text: screenState.feedText
                color: screenState.feedLive ? Material.color(Material.Green)
                                            : Material.color(Material.DeepOrange)
                font.pixelSize: 11
                elide: Text.ElideRight
                maximumLineCount: 2
                wrapMode: Text.Wrap
                Accessible.role: Accessible.StatusBar
                Accessible.name: text
            }
            Button {
                id: saveButton
                anchors.right: parent.right
                anchors.rightMargin: 0
                anchors.verticalCenter: parent.verticalCenter
                width: 80
                height: 30
                topInset: 0
                bottomInset: 0
                padding: 0
                text: "Save to File"
                font.pixelSize: 12
                enabled: screenState.saveEnabled
                Accessible.name: text
                Accessible.onPressAction: if (enabled) clicked()
                onClicked: screenState.saveFile()
            }
        }
        UserRow {
            anchors.horizontalCenter: parent.horizontalCenter
            onSignedOut: view.signedOut()
        }
    }

    // The screen's dialogs live as long as the screen and are opened again for each question;
    // none is made for one press: a dialog closed while it is still opening is never told it
    // closed, so one made per press would never be destroyed.
    StartDialog {
        id: startDialog
        onAnswered: answer => screenState.startAnswered(answer)
    }
    ResendDialog {
        id: resendDialog
        onConfirmed: line => screenState.resendFrom(line)
    }

    // The platform's own dialog where there is one (it asks before a file is replaced) ...
    FileDialog {
        id: saveDialog
        title: "Please select an output file:"
        fileMode: FileDialog.SaveFile
        nameFilters: ["csv (*.csv)"]
        onAccepted: screenState.saveChosen(selectedFile)
        onRejected: screenState.saveCancelled()
    }
    // ... else ours, which also asks about a file the platform's did not ask about.
    SavePathDialog {
        id: savePathDialog
        onChosen: path => screenState.saveChosen(path)
        onCancelled: screenState.saveCancelled()
    }

    SnackBar { id: snackBar }
}
