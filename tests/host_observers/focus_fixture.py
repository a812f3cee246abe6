# A GTK window for the focused-field test: a writable entry, a read-only entry and a button that
# does not take the focus when clicked. Prints the session bus it runs on, the screen centre of
# each widget, then "ready"; prints "skip <reason>" and ends when GTK 3 cannot be used.
import os
import sys

try:
    import gi
    gi.require_version("Gtk", "3.0")
    from gi.repository import GLib, Gtk
except (ImportError, ValueError) as error:
    print("skip GTK 3 for Python is missing (python3-gi, gir1.2-gtk-3.0):", error, flush=True)
    sys.exit(0)

if not Gtk.init_check(sys.argv)[0]:
    print("skip GTK cannot open the display", flush=True)
    sys.exit(0)

window = Gtk.Window(title="focus fixture")
window.set_default_size(320, 200)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=8)
writable = Gtk.Entry()
read_only = Gtk.Entry()
read_only.set_editable(False)
button = Gtk.Button(label="Button")
button.set_focus_on_click(False)
widgets = (("writable", writable), ("read_only", read_only), ("button", button))
for _, widget in widgets:
    box.pack_start(widget, False, False, 0)
window.add(box)
window.connect("destroy", Gtk.main_quit)
window.show_all()


def report():
    _, origin_x, origin_y = window.get_window().get_origin()
    for name, widget in widgets:
        area = widget.get_allocation()
        x, y = widget.translate_coordinates(window, area.width // 2, area.height // 2)
        print(name, origin_x + x, origin_y + y, flush=True)
    print("bus", os.environ.get("DBUS_SESSION_BUS_ADDRESS", ""), flush=True)
    print("ready", flush=True)
    return False


GLib.timeout_add(300, report)
Gtk.main()
