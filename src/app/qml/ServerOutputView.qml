import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Mivo

// The protocol lines, newest at the top, never edited and never scrolled by anything but the
// operator. A list of lines: only the lines in sight are laid out, however many the box holds.
// Lines are selected whole (press, drag, shift-click, Ctrl+A, "Select All") and copied as shown
// (Ctrl+C, "Copy"); the arrow, page, Home and End keys scroll. A line's menu (a right click, or
// its accessible press; from the keyboard the Menu key or Shift+F10, for the first selected line
// in sight, else the top line in sight) can also have it and every later line sent to the timing
// application again.
Rectangle {
    id: box
    objectName: "serverOutputView"
    required property OutputLines lines
    // Whether "Resend from here" can send a line (and every later one) again.
    property var resendable: line => false
    // The line chosen, and how it is shown.
    signal resendRequested(int line, string shown)

    function openMenu(row, item, x, y) {
        box.lines.markForMenu(row)
        menu.line = box.lines.lineOfRow(row)
        menu.shown = box.lines.shownLine(row)
        menu.resendable = box.resendable(menu.line)
        menu.popup(item, x, y)
    }

    width: 310
    height: 180
    color: "transparent"
    border.width: 1
    border.color: "#9E9E9E"

    ListView {
        id: list
        objectName: "serverOutput"
        anchors.fill: parent
        anchors.margins: 3
        clip: true
        model: box.lines
        boundsBehavior: Flickable.StopAtBounds
        activeFocusOnTab: true
        ScrollBar.vertical: ScrollBar {}
        Accessible.role: Accessible.List
        Accessible.name: "Server output"
        // No current row: the selection is the lines' own. A list view keeps its current row
        // on the same line while rows are put in above it, so each new line pushes it down one,
        // and the view's highlight (an invisible item even when none is given) glides after it
        // at 400 pixels a second, a frame on every step: several frames for each new line, and
        // after a thousand lines at once 45 seconds of frames on a screen where nothing seems
        // to move. The keys scroll the lines instead (Keys.onPressed below).
        currentIndex: -1
        highlightFollowsCurrentItem: false
        keyNavigationEnabled: false

        // Scrolls by `dy` pixels at once (no animation), within the lines.
        function scrollBy(dy) {
            const top = originY
            const bottom = Math.max(top, originY + contentHeight - height)
            contentY = Math.min(bottom, Math.max(top, contentY + dy))
        }
        readonly property real lineHeight: count > 0 ? contentHeight / count : 0
        // The keyboard's line, of the rows in sight.
        function keyboardRow() {
            return box.lines.menuRow(indexAt(5, contentY + 1), indexAt(5, contentY + height - 1))
        }

        delegate: Text {
            required property int index
            required property string line
            required property bool selected
            width: ListView.view.width
            text: line
            font.family: "RobotoMono"
            font.pixelSize: 13
            color: selected ? "white" : Material.foreground
            Rectangle {
                anchors.fill: parent
                z: -1
                visible: parent.selected
                color: Material.accent
            }
            Accessible.role: Accessible.ListItem
            Accessible.name: line
            Accessible.selected: selected
            // A screen reader's way to the line's menu.
            Accessible.onPressAction: box.openMenu(index, this, 0, height)
        }

        Keys.onPressed: event => {
            if (event.matches(StandardKey.Copy)) {
                box.lines.copy()
            } else if (event.matches(StandardKey.SelectAll)) {
                box.lines.selectAll()
            } else if (event.key === Qt.Key_Menu ||
                       (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) {
                const row = list.keyboardRow()
                const item = row >= 0 ? list.itemAtIndex(row) : null
                box.openMenu(row, item ? item : list, 0, item ? item.height : 0)
            } else if (event.key === Qt.Key_Up || event.key === Qt.Key_Down) {
                list.scrollBy(event.key === Qt.Key_Up ? -list.lineHeight : list.lineHeight)
            } else if (event.key === Qt.Key_PageUp || event.key === Qt.Key_PageDown) {
                const page = Math.max(list.lineHeight, list.height - list.lineHeight)
                list.scrollBy(event.key === Qt.Key_PageUp ? -page : page)
            } else if (event.key === Qt.Key_Home || event.key === Qt.Key_End) {
                list.scrollBy(event.key === Qt.Key_Home ? -list.contentHeight : list.contentHeight)
            } else {
                return
            }
            event.accepted = true
        }
    }

    // Over the list, not in it: its own children would scroll with the lines. Wheel events
    // pass through to the list.
    MouseArea {
        anchors.fill: list
        anchors.rightMargin: list.ScrollBar.vertical.width // the scroll bar stays draggable
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        preventStealing: true
        function rowAt(mouse) {
            return list.indexAt(mouse.x + list.contentX, mouse.y + list.contentY)
        }
        onPressed: mouse => {
            list.forceActiveFocus()
            if (mouse.button === Qt.RightButton) {
                box.openMenu(rowAt(mouse), this, mouse.x, mouse.y)
                return
            }
            box.lines.select(rowAt(mouse), mouse.modifiers & Qt.ShiftModifier)
        }
        onPositionChanged: mouse => {
            if (pressedButtons & Qt.LeftButton)
                box.lines.select(rowAt(mouse), true)
        }
    }

    Menu {
        id: menu
        objectName: "outputMenu"
        property int line: -1
        property string shown
        property bool resendable: false
        MenuItem {
            text: "Copy"
            enabled: box.lines.hasSelection
            Accessible.name: text
            Accessible.onPressAction: if (enabled) triggered()
            onTriggered: box.lines.copy()
        }
        MenuItem {
            text: "Select All"
            Accessible.name: text
            Accessible.onPressAction: triggered()
            onTriggered: box.lines.selectAll()
        }
        MenuItem {
            text: "Resend from here"
            enabled: menu.resendable
            Accessible.name: text
            Accessible.onPressAction: if (enabled) triggered()
            onTriggered: box.resendRequested(menu.line, menu.shown)
        }
    }
}
