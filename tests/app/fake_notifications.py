#!/usr/bin/env python3
"""A stand-in org.freedesktop.Notifications service on the session bus.

Records every Notify call as one JSON line in the file named by argv[1], and half a second
later reports a click on its "default" action, as a desktop's notification server does.
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IFACE = "org.freedesktop.Notifications"


class Server(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.record = record
        self.next_id = 1

    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body", "body-markup"]

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("stand-in", "tests", "1.0", "1.2")

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout):
        nid = self.next_id
        self.next_id += 1
        with open(self.record, "a") as f:
            f.write(json.dumps({"app_name": str(app_name), "summary": str(summary), "body": str(body),
                                "actions": [str(a) for a in actions],
                                "desktop_entry": str(hints.get("desktop-entry", "")),
                                "icon": str(icon), "timeout": int(timeout)}) + "\n")
        GLib.timeout_add(500, self._click, nid)
        return nid

    def _click(self, nid):
        self.ActionInvoked(dbus.UInt32(nid), "default")
        return False

    @dbus.service.method(IFACE, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        self.NotificationClosed(dbus.UInt32(nid), dbus.UInt32(3))

    @dbus.service.signal(IFACE, signature="us")
    def ActionInvoked(self, nid, action):
        pass

    @dbus.service.signal(IFACE, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(IFACE, bus)
    Server(bus, sys.argv[1])
    with open(sys.argv[1] + ".ready", "w") as f:
        f.write("ready\n")
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
