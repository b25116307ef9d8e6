#!/usr/bin/env python3
"""A stand-in desktop portal FileChooser (version 3) on the session bus.

Records every OpenFile call as one JSON line in the file named by argv[1] and answers the calls
in turn with argv[2:]: a URI is chosen, "cancel" is the user cancelling. A file argv[1] + ".ready"
appears once the name is owned.
"""
import json
import sys

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

CHOOSER = "org.freedesktop.portal.FileChooser"
PROPS = "org.freedesktop.DBus.Properties"


class Portal(dbus.service.Object):
    def __init__(self, bus, record, answers):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.bus = bus
        self.record = record
        self.answers = list(answers)
        self.count = 0

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        return dbus.UInt32(3)

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return {"version": dbus.UInt32(3)} if iface == CHOOSER else {}

    @dbus.service.method(CHOOSER, in_signature="ssa{sv}", out_signature="o", sender_keyword="sender")
    def OpenFile(self, parent, title, options, sender=None):
        self.count += 1
        token = str(options.get("handle_token", "t%d" % self.count))
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"), token)
        filters = [[str(name), [[int(kind), str(pattern)] for kind, pattern in rules]]
                   for name, rules in options.get("filters", [])]
        with open(self.record, "a") as f:
            f.write(json.dumps({"title": str(title), "directory": bool(options.get("directory", False)),
                                "modal": bool(options.get("modal", False)), "filters": filters}) + "\n")
        answer = self.answers.pop(0) if self.answers else "cancel"
        GLib.timeout_add(200, self._answer, path, str(sender), answer)
        return dbus.ObjectPath(path)

    def _answer(self, path, sender, answer):
        # The portal's Response goes to the caller alone; GTK listens without a match rule.
        msg = dbus.lowlevel.SignalMessage(path, "org.freedesktop.portal.Request", "Response")
        msg.set_destination(sender)
        # A real portal answers a cancel with an empty "uris" list too; GTK 3 reads that entry
        # whatever the response code is, and a cancel without it makes GTK read stack garbage.
        code, uris = (1, []) if answer == "cancel" else (0, [answer])
        msg.append(dbus.UInt32(code), dbus.Dictionary({"uris": dbus.Array(uris, signature="s")}, signature="sv"),
                   signature="ua{sv}")
        self.bus.send_message(msg)
        return False


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    record = sys.argv[1]
    Portal(bus, record, sys.argv[2:])
    name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
    with open(record + ".ready", "w") as f:
        f.write(str(name.get_name()))
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
