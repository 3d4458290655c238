#!/usr/bin/python3
# The desktop's side of the tray and the notices for the ui tests, on the session bus: a small
# StatusNotifierWatcher that takes the item's registration, a reader of the item's properties and
# of its menu (com.canonical.dbusmenu), and a relay of what python3-dbusmock's notification
# daemon records. Commands come on standard input, one a line; every answer and every event is
# one line on standard output: "<word> <json>".
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()

WATCHER = 'org.kde.StatusNotifierWatcher'
ITEM = 'org.kde.StatusNotifierItem'
MENU = 'com.canonical.dbusmenu'
PROPS = 'org.freedesktop.DBus.Properties'
NOTIFY_PATH = '/org/freedesktop/Notifications'


def out(word, value=None):
    print(word, json.dumps(value, ensure_ascii=False), flush=True)


def plain(v):
    if isinstance(v, (dbus.Array, list)):
        return [plain(x) for x in v]
    if isinstance(v, (dbus.Dictionary, dict)):
        return {str(k): plain(x) for k, x in v.items()}
    if isinstance(v, dbus.Struct):
        return [plain(x) for x in v]
    if isinstance(v, dbus.Boolean):
        return bool(v)
    if isinstance(v, (dbus.String, dbus.ObjectPath, str)):
        return str(v)
    if isinstance(v, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32,
                      dbus.UInt64, int)):
        return int(v)
    if isinstance(v, (dbus.Double, float)):
        return float(v)
    return str(v)


class Watcher(dbus.service.Object):
    def __init__(self):
        self.items = []
        self.name = dbus.service.BusName(WATCHER, bus)
        dbus.service.Object.__init__(self, self.name, '/StatusNotifierWatcher')

    @dbus.service.method(WATCHER, in_signature='s', sender_keyword='sender')
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith('/') else '/StatusNotifierItem'
        owner = sender if service.startswith('/') else service
        self.items.append((owner, path))
        self.StatusNotifierItemRegistered(owner + path)
        bus.add_signal_receiver(lambda *a: out('newicon'), 'NewIcon', ITEM, owner, path)
        bus.add_signal_receiver(lambda *a: out('newtitle'), 'NewTitle', ITEM, owner, path)
        out('registered', [owner, path])

    @dbus.service.method(WATCHER, in_signature='s')
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature='s')
    def StatusNotifierItemRegistered(self, name):
        pass

    @dbus.service.signal(WATCHER, signature='s')
    def StatusNotifierItemUnregistered(self, name):
        pass

    @dbus.service.signal(WATCHER, signature='')
    def StatusNotifierHostRegistered(self):
        pass

    def props(self):
        return {'IsStatusNotifierHostRegistered': dbus.Boolean(True),
                'ProtocolVersion': dbus.Int32(0),
                'RegisteredStatusNotifierItems':
                    dbus.Array([o + p for o, p in self.items], signature='s')}

    @dbus.service.method(PROPS, in_signature='ss', out_signature='v')
    def Get(self, interface, name):
        return self.props()[name]

    @dbus.service.method(PROPS, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        return self.props()


watcher = Watcher()


def item():
    owner, path = watcher.items[-1]
    return bus.get_object(owner, path, introspect=False)


def item_props():
    return plain(item().GetAll(ITEM, dbus_interface=PROPS))


def menu():
    owner, _ = watcher.items[-1]
    return bus.get_object(owner, item_props()['Menu'], introspect=False)


def layout():
    # The item may register before its menu's object is on the bus: the menu library exports
    # it on a connection of its own. A desktop shows no menu then and reads it at the menu's
    # LayoutUpdated, which the tests wait for as 'menu-updated'.
    try:
        _, (_, _, children) = menu().GetLayout(0, -1, dbus.Array([], signature='s'),
                                               dbus_interface=MENU)
    except dbus.exceptions.DBusException as e:
        if e.get_dbus_name() != 'org.freedesktop.DBus.Error.UnknownMethod' or \
                'does not exist' not in e.get_dbus_message():
            raise
        return []
    entries = []
    for child in children:
        cid, props, _ = child
        entry = {'id': int(cid)}
        entry.update(plain(props))
        entries.append(entry)
    return entries


def on_mock_call(name, args, *rest):
    out('call', [str(name), plain(args)])


bus.add_signal_receiver(on_mock_call, 'MethodCalled', 'org.freedesktop.DBus.Mock', None,
                        NOTIFY_PATH)
bus.add_signal_receiver(lambda *a: out('menu-updated'), 'ItemsPropertiesUpdated', MENU)
bus.add_signal_receiver(lambda *a: out('menu-updated'), 'LayoutUpdated', MENU)


def command(line):
    word, _, arg = line.strip().partition(' ')
    if word == 'props':
        out('props', item_props())
    elif word == 'layout':
        out('layout', layout())
    elif word == 'click':
        menu().Event(dbus.Int32(int(arg)), 'clicked', dbus.String('', variant_level=1),
                     dbus.UInt32(0), dbus_interface=MENU)
        out('clicked', int(arg))
    elif word == 'secondary':
        item().SecondaryActivate(dbus.Int32(0), dbus.Int32(0), dbus_interface=ITEM)
        out('activated')
    elif word == 'action':
        mock = bus.get_object('org.freedesktop.Notifications', NOTIFY_PATH, introspect=False)
        mock.EmitSignal('org.freedesktop.Notifications', 'ActionInvoked', 'us',
                        dbus.Array([dbus.UInt32(int(arg)), dbus.String('default')],
                                   signature='v'),
                        dbus_interface='org.freedesktop.DBus.Mock', signature='sssav')
        out('emitted', int(arg))
    elif word == 'waitname':
        told = []

        def seen(owner):
            if owner and not told:
                told.append(owner)
                out('owner', arg)
        bus.watch_name_owner(arg, seen)


def on_input(source, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    try:
        command(line)
    except Exception as e:  # the test reads the failure instead of waiting for an answer
        out('error', str(e))
    return True


GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
out('ready', bus.get_unique_name())
loop = GLib.MainLoop()
loop.run()
