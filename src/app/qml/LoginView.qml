import QtQuick
import QtQuick.Controls.Material

Page {
    objectName: "loginView"
    header: ToolBar {
        Label { text: "Mivo Tempolink"; anchors.centerIn: parent; font.pixelSize: 20; color: "white" }
    }
}
