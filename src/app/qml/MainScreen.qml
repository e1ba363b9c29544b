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
        onSaveDialogRequested: platformPaths.platformDialog ? saveDialog.open() : savePathDialog.open()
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
                text: "Timing Session " + AppState.sessionNumberText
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
                onClicked: {
                    const before = screenState.hadBefore()
                    startDialog.had = before.length ? before[0] : -1
                    startDialog.passed = before.length ? before[1] : 0
                    startDialog.open()
                }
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
            width: 300
            height: 30
            Label {
                objectName: "timesInSession"
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                text: "Times in Session: " + screenState.timesInSession
                font.pixelSize: 14
                Accessible.name: text
            }
            Label {
                objectName: "sentToSocket"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: "Sent to Socket: " + screenState.sentCount
                font.pixelSize: 14
                Accessible.name: text
            }
        }
        ServerOutputView {
            id: outputView
            lines: screenState.outputLines
            anchors.horizontalCenter: parent.horizontalCenter
            resendCount: line => screenState.resendCount(line)
            onResendRequested: (line, shown) =>
                resendDialog.ask(line, shown, screenState.resendCount(line))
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
                text: screenState.feedLive ? "\u25CF live" : screenState.feedStatus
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

    // One dialog for the screen's life: closed while its opening is still under way, a dialog
    // made for each press never reported closed, so it was never destroyed either.
    StartDialog {
        id: startDialog
        onAnswered: answer => {
            if (answer === "Continue")
                screenState.socketContinueListen()
            else
                screenState.socketStartListen(answer === "Yes")
        }
    }
    ResendDialog {
        id: resendDialog
        onConfirmed: line => screenState.resendFrom(line)
    }

    SavePathDialogState { id: platformPaths }
    // The platform's own dialog where there is one (it asks before a file is replaced) ...
    FileDialog {
        id: saveDialog
        title: "Please select an output file:"
        fileMode: FileDialog.SaveFile
        nameFilters: ["csv (*.csv)"]
        // It asked about the name it returns; the file written may be that name with ".csv"
        // added, and when that one exists ours asks about it.
        onAccepted: {
            const chosenPath = platformPaths.localPath(selectedFile)
            const written = platformPaths.csvPath(chosenPath)
            if (written !== chosenPath && platformPaths.exists(written))
                savePathDialog.ask(written)
            else
                screenState.saveChosen(written)
        }
        onRejected: screenState.saveCancelled()
    }
    // ... else ours.
    SavePathDialog {
        id: savePathDialog
        onChosen: path => screenState.saveChosen(path)
        onCancelled: screenState.saveCancelled()
    }

    SnackBar { id: snackBar }
}
