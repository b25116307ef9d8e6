# Saves one rectangle of the X display as a PNG: the window's pixels as the X server holds them.
# Arguments: the PNG file, then x, y, width and height. The display is the environment's DISPLAY.
import sys

import gi

gi.require_version('Gdk', '3.0')
from gi.repository import Gdk  # noqa: E402

path, x, y, w, h = sys.argv[1], *map(int, sys.argv[2:6])
shot = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, w, h)
if shot is None:
    sys.exit('nothing on the display to capture')
shot.savev(path, 'png', [], [])
