import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Mivo

// The screen the operator works on once a session is chosen.
Page {
    id: view
    objectName: "mainScreen"
    signal changeRequested()
    signal signedOut()

    header: AppBar {
        title: "Server : OFF"
        titleSize: 18
    }

    Column {
        anchors.top: parent.top
        anchors.topMargin: 20
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 20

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
                enabled: !AppState.serverListening
                Accessible.name: text
                onClicked: view.changeRequested()
            }
        }
        UserRow {
            anchors.horizontalCenter: parent.horizontalCenter
            onSignedOut: view.signedOut()
        }
    }
}
