import QtQuick
import QtQuick.Controls.Material

Page {
    objectName: "sessionView"
    header: ToolBar {
        Label { text: "Select a Timing session"; anchors.centerIn: parent; font.pixelSize: 20; color: "white" }
    }
}
