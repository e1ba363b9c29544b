import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A message strip at the bottom of its screen, withdrawn after 4 seconds.
Rectangle {
    id: bar
    objectName: "snackBar"
    readonly property alias text: label.text

    function show(message) {
        label.text = message
        visible = true
        timer.restart()
    }

    anchors.left: parent.left
    anchors.right: parent.right
    anchors.bottom: parent.bottom
    height: label.implicitHeight + 28
    z: 1
    visible: false
    color: "#323232"

    Accessible.role: Accessible.AlertMessage
    Accessible.name: label.text

    Label {
        id: label
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 16
        anchors.verticalCenter: parent.verticalCenter
        wrapMode: Text.Wrap
        color: "white"
        font.pixelSize: 14
        Accessible.name: text
    }

    Timer {
        id: timer
        interval: 4000
        onTriggered: bar.visible = false
    }
}
