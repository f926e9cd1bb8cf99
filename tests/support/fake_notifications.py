#!/usr/bin/python3
"""A recording org.freedesktop.Notifications for tests, on the session bus
named by DBUS_SESSION_BUS_ADDRESS: every Notify call is appended to the
file given as the first argument as one JSON line {"summary", "body"} and
answered with a new id; then, as if the user clicked it, the service says
its default action was invoked. Runs until its bus goes away or it is
killed."""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"


class Notifications(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.record = record
        self.last_id = 0

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        self.last_id += 1
        with open(self.record, "a", encoding="utf-8") as out:
            out.write(json.dumps({"summary": str(summary), "body": str(body)}, ensure_ascii=False) + "\n")
        # After the reply, so the caller knows the id the click names.
        GLib.idle_add(self.ActionInvoked, dbus.UInt32(self.last_id), "default")
        return self.last_id

    @dbus.service.signal(NAME, signature="us")
    def ActionInvoked(self, notification_id, action_key):
        return False

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body", "actions"]


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()
    bus.call_on_disconnection(lambda _conn: loop.quit())
    service = Notifications(bus, sys.argv[1])
    # The name last: once a test sees it owned, calls are answered.
    name = dbus.service.BusName(NAME, bus)
    loop.run()


if __name__ == "__main__":
    main()
