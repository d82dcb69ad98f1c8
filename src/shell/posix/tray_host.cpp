#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <QVariant>

#include "shell/tray_host.h"

namespace talvoro {
namespace {

bool on_x11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

// The property Qt's status-notifier icon goes by; a watcher without a host shows nothing.
bool status_notifier_host_present() {
  const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(watcher)) return false;
  QDBusInterface props(watcher, QStringLiteral("/StatusNotifierWatcher"),
                       QStringLiteral("org.freedesktop.DBus.Properties"), bus);
  // A watcher that hangs must not hang the window with it.
  props.setTimeout(500);
  const QDBusMessage reply =
      props.call(QStringLiteral("Get"), watcher, QStringLiteral("IsStatusNotifierHostRegistered"));
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  return reply.arguments().first().value<QDBusVariant>().variant().toBool();
}

}  // namespace

// On X11 Qt's own answer covers the XEmbed tray and the status-notifier one. Elsewhere Qt is not
// asked: asking makes a platform icon, which fixes Qt's answer for the process.
bool tray_host_present() {
  return on_x11() ? QSystemTrayIcon::isSystemTrayAvailable() : status_notifier_host_present();
}

bool tray_icon_waits_for_host() { return !on_x11(); }

}  // namespace talvoro
