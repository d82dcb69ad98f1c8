#!/usr/bin/python3
"""KDE's screen-sharing chooser, seen over AT-SPI (QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1).

  card                 waits for the dialog (10 s); prints the centre of its first card,
                       in the dialog's own coordinates (its cards offer no action: they
                       are clicked, see kde_input.mjs), and the dialog's size
  keep                 ticks "Allow restoring on future sessions"
  share                presses "Share"
"""
import sys
import time

import pyatspi
from gi.repository import GLib


def find(node, role, name=None):
    if node is None:
        return None
    if node.getRoleName() == role and (name is None or node.name == name):
        return node
    for child in node:
        found = find(child, role, name)
        if found:
            return found
    return None


def dialog():
    for _ in range(100):
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == 'xdg-desktop-portal-kde':
                frame = find(app, 'frame', 'Screen Sharing')
                if frame and find(frame, 'list item'):
                    return frame
        time.sleep(0.1)
    sys.exit('the chooser did not show')


def main(argv):
    frame = dialog()
    if argv[1:] == ['card']:
        box = find(frame, 'list item').queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        size = frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        print(box.x + box.width // 2, box.y + box.height // 2, size.width, size.height)
    elif argv[1:] == ['keep']:
        box = find(frame, 'check box', 'Allow restoring on future sessions')
        box.queryAction().doAction(1)  # Press: Toggle did not tick it here
        for _ in range(20):
            if box.getState().contains(pyatspi.STATE_CHECKED):
                return
            time.sleep(0.05)
        sys.exit('the box stayed unticked')
    elif argv[1:] == ['share']:
        try:
            find(frame, 'push button', 'Share').queryAction().doAction(0)
        except GLib.Error as e:
            # The press closes the dialog, whose process may leave the bus before it answers:
            # the share then goes on, and the caller sees whether it did.
            if 'disconnected' not in str(e):
                raise
    else:
        sys.exit(__doc__)


if __name__ == '__main__':
    main(sys.argv)
