#!/usr/bin/python3
"""What the GNOME cases need from the desktop that no person is there to do.

  leave-overview                  gnome-shell starts in the Overview: Escape, pressed
                                  through mutter's own remote-desktop interface
  keep-window TOKEN APP TITLE     a kept window choice, as the portal stores one after a
                                  person chose it: the restore token TOKEN for the window
                                  of the desktop-file id APP with the title TITLE
  keep-monitor TOKEN              the same for the headless virtual monitor
"""
import sys

from gi.repository import Gio, GLib

bus = Gio.bus_get_sync(Gio.BusType.SESSION)


def call(name, path, interface, method, args=None, reply=None):
    return bus.call_sync(name, path, interface, method, args, reply and GLib.VariantType(reply),
                         Gio.DBusCallFlags.NONE, 10000, None)


def leave_overview():
    remote = 'org.gnome.Mutter.RemoteDesktop'
    (session,) = call(remote, '/org/gnome/Mutter/RemoteDesktop', remote, 'CreateSession', None, '(o)').unpack()
    call(remote, session, remote + '.Session', 'Start')
    for pressed in (True, False):
        call(remote, session, remote + '.Session', 'NotifyKeyboardKeysym', GLib.Variant('(ub)', (0xff1b, pressed)))
    call(remote, session, remote + '.Session', 'Stop')


def keep(token, source_type, source):
    store = 'org.freedesktop.impl.portal.PermissionStore'
    path = '/org/freedesktop/impl/portal/PermissionStore'
    # The caller is not sandboxed: its app id is ''.
    call(store, path, store, 'SetPermission', GLib.Variant('(sbssas)', ('screencast', True, token, '', ['yes'])))
    data = GLib.Variant('(suv)', ('GNOME', 1, GLib.Variant('(xxa(uuv))', (0, 0, [(0, source_type, source)]))))
    call(store, path, store, 'SetValue', GLib.Variant('(sbsv)', ('screencast', True, token, data)))


def main(argv):
    if argv[1:2] == ['leave-overview']:
        leave_overview()
    elif argv[1:2] == ['keep-window'] and len(argv) == 5:
        keep(argv[2], 2, GLib.Variant('(ss)', (argv[3], argv[4])))
    elif argv[1:2] == ['keep-monitor'] and len(argv) == 3:
        keep(argv[2], 1, GLib.Variant('s', 'MetaVendor:MetaVirtualMonitor:0x00'))
    else:
        sys.exit(__doc__)


if __name__ == '__main__':
    main(sys.argv)
