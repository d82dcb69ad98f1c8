#pragma once
// Xlib and its extensions for the X11 port. Xlib defines macros (Status, None, True,
// ...) that clash with our names, so this is included after every talvoro header and
// undoes the worst of them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#ifdef Status
#undef Status
#endif
