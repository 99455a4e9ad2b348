#!/usr/bin/python3
"""A desktop panel in miniature, for tests: it owns org.kde.StatusNotifierWatcher on the session
bus, hosts the items that register, and reads them as a panel does (properties, DBusMenu
layout, menu events). Runs under Debian's own interpreter, which has python3-dbus and -gi.

Talks JSON lines: it prints {"ready": true} once it owns the name, {"registered": service} for
each item, and {"icon": name} each time the item's image changes (name is the file of the
icons folder, given as the first argument, whose pixels it shows, or "unknown"). It reads
commands, one per line, and answers each with one line:
  {"cmd": "layout"}                    -> {"layout": [item, ...]} (whole tree)
  {"cmd": "props"}                     -> {"props": {"ToolTip": ..., "Status": ..., "icon": ...}}
  {"cmd": "click", "path": [labels]}   -> {"clicked": true} or {"error": ...}
  {"cmd": "activate"} / {"cmd": "context"}  -> {"done": true}
An item of the layout: {"label", "enabled", "visible", "type", "toggle-type", "toggle-state",
"shortcut", "children"}; the label is shown as a panel shows it ("__" reads "_", another "_"
marks the access key and is not shown).
"""
import json
import os
import struct
import sys
import zlib

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"

INTROSPECTION = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>"""


def say(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def read_png_argb(path):
    """(width, height, ARGB bytes) of an 8-bit RGBA, non-interlaced PNG file."""
    with open(path, "rb") as f:
        data = f.read()
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, tag = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if tag == b"IHDR":
            width, height = struct.unpack(">II", body[:8])
        elif tag == b"IDAT":
            idat += body
        pos += 12 + length
    raw, stride, prev, rows = zlib.decompress(idat), width * 4, bytearray(width * 4), []
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(bytes(line))
        prev = line
    argb = bytearray()
    for row in rows:
        for x in range(width):
            r, g, b, a = row[x * 4:x * 4 + 4]
            argb += bytes((a, r, g, b))
    return width, height, bytes(argb)


def shown_label(label):
    out, i, marked = [], 0, False
    while i < len(label):
        if label[i] == "_":
            if i + 1 < len(label) and label[i + 1] == "_":
                out.append("_")
                i += 2
                continue
            if not marked and i + 1 < len(label):
                marked = True
                i += 1
                continue
        out.append(label[i])
        i += 1
    return "".join(out)


class Watcher(dbus.service.Object):
    def __init__(self, bus, icons):
        self.bus = bus
        self.items = []
        self.icons = icons
        self.last_icon = None
        super().__init__(dbus.service.BusName(WATCHER, bus), "/StatusNotifierWatcher")

    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, out_signature="s")
    def Introspect(self):
        return INTROSPECTION

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = "/StatusNotifierItem"
        if service.startswith("/"):
            path, service = service, sender
        self.items.append((str(service), path))
        self.StatusNotifierItemRegistered(service + path)
        self.bus.add_signal_receiver(self.on_new_icon, "NewIcon", ITEM, service, path)
        say({"registered": str(service)})
        GLib.idle_add(self.report_icon)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"RegisteredStatusNotifierItems": dbus.Array([s + p for s, p in self.items], signature="s"),
                "IsStatusNotifierHostRegistered": True, "ProtocolVersion": dbus.Int32(0)}

    def item(self):
        service, path = self.items[-1]
        return self.bus.get_object(service, path)

    def prop(self, name):
        return self.item().Get(ITEM, name, dbus_interface=dbus.PROPERTIES_IFACE)

    def icon_name(self):
        for width, height, data in self.prop("IconPixmap"):
            for name, (w, h, argb) in self.icons.items():
                if (w, h) == (width, height) and bytes(data) == argb:
                    return name
        return "unknown"

    def on_new_icon(self):
        self.report_icon()

    def report_icon(self):
        name = self.icon_name()
        if name != self.last_icon:
            self.last_icon = name
            say({"icon": name})
        return False

    def menu(self):
        service, _ = self.items[-1]
        return self.bus.get_object(service, self.prop("Menu"))

    def layout(self):
        menu = self.menu()

        def node(n):
            ident, props, children = n
            if props.get("children-display") == "submenu":
                menu.AboutToShow(dbus.Int32(ident), dbus_interface=MENU)
            shortcut = props.get("shortcut")
            return {
                "id": int(ident),
                "label": shown_label(str(props.get("label", ""))),
                "type": str(props.get("type", "standard")),
                "enabled": bool(props.get("enabled", True)),
                "visible": bool(props.get("visible", True)),
                "toggle-type": str(props.get("toggle-type", "")),
                "toggle-state": int(props.get("toggle-state", -1)),
                "shortcut": ["+".join(str(k) for k in keys) for keys in shortcut] if shortcut else [],
                "children": [node(c) for c in children],
            }

        _, root = menu.GetLayout(dbus.Int32(0), dbus.Int32(-1), dbus.Array([], signature="s"),
                                 dbus_interface=MENU)
        return [node(c) for c in root[2]]

    def click(self, path):
        items = self.layout()
        found = None
        for label in path:
            found = next((i for i in items if i["label"] == label), None)
            if found is None:
                return {"error": "no item %r among %r" % (label, [i["label"] for i in items])}
            items = found["children"]
        self.menu().Event(dbus.Int32(found["id"]), "clicked", dbus.Int32(0, variant_level=1),
                          dbus.UInt32(0), dbus_interface=MENU)
        return {"clicked": True}


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    folder = sys.argv[1]
    icons = {f[:-4]: read_png_argb(os.path.join(folder, f)) for f in sorted(os.listdir(folder)) if f.endswith(".png")}
    watcher = Watcher(bus, icons)
    say({"ready": True})

    def on_command(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        try:
            cmd = json.loads(line)
            kind = cmd["cmd"]
            if kind == "layout":
                say({"layout": watcher.layout()})
            elif kind == "props":
                say({"props": {"ToolTip": [str(x) if not isinstance(x, dbus.Array) else None for x in watcher.prop("ToolTip")],
                               "Status": str(watcher.prop("Status")), "icon": watcher.icon_name()}})
            elif kind == "click":
                say(watcher.click(cmd["path"]))
            elif kind == "activate":
                watcher.item().Activate(dbus.Int32(10), dbus.Int32(10), dbus_interface=ITEM)
                say({"done": True})
            elif kind == "context":
                watcher.item().ContextMenu(dbus.Int32(10), dbus.Int32(10), dbus_interface=ITEM)
                say({"done": True})
            else:
                say({"error": "unknown command " + kind})
        except Exception as e:  # the test reads the failure as the answer
            say({"error": "%s: %s" % (type(e).__name__, e)})
        return True

    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_command)
    loop.run()


if __name__ == "__main__":
    main()
