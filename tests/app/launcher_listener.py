#!/usr/bin/env python3
"""Listens on the session bus for the Unity launcher's Update signal, as a dock does.

Writes each signal as one JSON line (app_uri, count, count-visible) to the file named by
argv[1], and "<file>.ready" once it listens.
"""
import json
import sys

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    record = sys.argv[1]

    def on_update(app_uri, props):
        with open(record, "a") as f:
            f.write(json.dumps({"app_uri": str(app_uri),
                                "count": int(props.get("count", -1)),
                                "count_visible": bool(props.get("count-visible", False))}) + "\n")

    bus.add_signal_receiver(on_update, signal_name="Update",
                            dbus_interface="com.canonical.Unity.LauncherEntry")
    with open(record + ".ready", "w") as f:
        f.write("ready\n")
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
