// The notification area of Windows is always there for Qt's tray icon.
#include <QSystemTrayIcon>

#include "shell/tray_host.h"

namespace talvoro {

bool tray_host_present() { return QSystemTrayIcon::isSystemTrayAvailable(); }

bool tray_icon_waits_for_host() { return false; }

}  // namespace talvoro
