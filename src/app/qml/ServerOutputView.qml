import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Mivo

// The protocol lines, newest at the top: selectable and copyable, never edited, and never
// scrolled by anything but the operator (a plain text edit in a flickable: unlike a text area,
// it does not chase its cursor when lines go in above it).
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
        document: edit.textDocument
    }

    Flickable {
        id: flick
        objectName: "serverOutputFlickable"
        anchors.fill: parent
        anchors.margins: 3
        clip: true
        contentWidth: edit.contentWidth
        contentHeight: edit.contentHeight
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        ScrollBar.horizontal: ScrollBar {}

        TextEdit {
            id: edit
            objectName: "serverOutput"
            width: Math.max(flick.width, contentWidth)
            readOnly: true
            selectByMouse: true
            persistentSelection: true
            wrapMode: TextEdit.NoWrap
            font.family: "RobotoMono"
            font.pixelSize: 13
            color: Material.foreground
            selectionColor: Material.accent
            selectedTextColor: "white"
            Accessible.role: Accessible.EditableText
            Accessible.readOnly: true
            Accessible.name: "Server output"
        }
    }
}
