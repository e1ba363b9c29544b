import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A screen's title bar.
ToolBar {
    id: bar
    property string title
    property int titleSize: 20

    Label {
        objectName: "appBarTitle"
        anchors.verticalCenter: parent.verticalCenter
        anchors.left: parent.left
        anchors.leftMargin: 16
        text: bar.title
        font.pixelSize: bar.titleSize
        font.weight: Font.Medium
        color: "white"
        Accessible.role: Accessible.TitleBar
        Accessible.name: text
    }
}
