import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Mivo

// Who is signed in, and "Sign Out", which waits while the relay server listens.
Row {
    id: row
    objectName: "userRow"
    // Pressed "Sign Out": the cloud client has been told, the login screen is next.
    signal signedOut()

    spacing: 8

    Label {
        objectName: "userLabel"
        anchors.verticalCenter: parent.verticalCenter
        text: AppState.userText
        Accessible.name: text
    }
    Button {
        text: "Sign Out"
        enabled: !AppState.serverListening
        Accessible.name: text
        Accessible.onPressAction: if (enabled) clicked()
        onClicked: {
            AppState.signOut()
            row.signedOut()
        }
    }
}
