"""Writes a PNG of the whole X screen (DISPLAY) to the path given: what a person sees, the
native dialogs included, which WebDriver's pictures of the page leave out."""
import sys

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

Gdk.init([])
root = Gdk.get_default_root_window()
picture = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
picture.savev(sys.argv[1], "png", [], [])
