#pragma once
// Whether the desktop has a tray host that can show our icon: an XEmbed tray on X11, the
// status-notifier service (org.kde.StatusNotifierWatcher with a host) elsewhere.

namespace talvoro {

bool tray_host_present();

// Qt looks for the status-notifier service once, when the first tray icon is made, and keeps
// that answer for the process: an icon made before the service is there never shows. Where the
// icon goes through that service alone (Wayland), it is made only once a host is there.
bool tray_icon_waits_for_host();

}  // namespace talvoro
