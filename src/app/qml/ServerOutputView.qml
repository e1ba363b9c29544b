import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Mivo

// The protocol lines, newest at the top: selectable and copyable, never edited, and never
// scrolled by anything but the operator.
Rectangle {
    id: box
    objectName: "serverOutputView"
    width: 310
    height: 180
    color: "transparent"
    border.width: 1
    border.color: "#9E9E9E"

    // A line goes in at the top without the rest of the text being touched.
    function prepend(line) {
        output.prepend(line)
    }
    function text() {
        return output.text()
    }

    OutputDocument {
        id: output
        document: area.textDocument
    }

    ScrollView {
        anchors.fill: parent
        anchors.margins: 3
        clip: true

        TextArea {
            id: area
            objectName: "serverOutput"
            readOnly: true
            selectByMouse: true
            persistentSelection: true
            wrapMode: TextEdit.NoWrap
            font.family: "RobotoMono"
            font.pixelSize: 13
            padding: 0
            background: null
            Accessible.name: "Server output"
        }
    }
}
