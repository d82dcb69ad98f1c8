// A desktop's status-notifier service reduced to what a tray icon meets: it owns
// org.kde.StatusNotifierWatcher on the session bus, says a host is there, takes item
// registrations and prints one line per item, "item BUSNAME PATH", so a test can call it.
// Usage: status_notifier_watcher  (ends with its bus connection or a signal)
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <cstdio>

namespace {

class Watcher : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ host_registered)
  Q_PROPERTY(int ProtocolVersion READ protocol_version)

 public:
  QStringList items() const { return items_; }
  bool host_registered() const { return true; }
  int protocol_version() const { return 0; }

 public slots:
  // The argument is a bus name, or an object path on the caller's connection.
  void RegisterStatusNotifierItem(const QString& service) {
    const QString sender = message().service();
    const bool is_path = service.startsWith(QLatin1Char('/'));
    const QString name = is_path ? sender : service;
    const QString path = is_path ? service : QStringLiteral("/StatusNotifierItem");
    const QString item = name + path;
    if (!items_.contains(item)) items_ << item;
    std::printf("item %s %s\n", qPrintable(name), qPrintable(path));
    std::fflush(stdout);
    emit StatusNotifierItemRegistered(item);
  }
  void RegisterStatusNotifierHost(const QString&) {}

 signals:
  void StatusNotifierItemRegistered(const QString& item);
  void StatusNotifierItemUnregistered(const QString& item);
  void StatusNotifierHostRegistered();

 private:
  QStringList items_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QDBusConnection bus = QDBusConnection::sessionBus();
  Watcher watcher;
  if (!bus.registerObject(
          QStringLiteral("/StatusNotifierWatcher"), &watcher,
          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals | QDBusConnection::ExportAllProperties) ||
      !bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))) {
    std::fprintf(stderr, "status_notifier_watcher: %s\n", qPrintable(bus.lastError().message()));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return QCoreApplication::exec();
}

#include "status_notifier_watcher.moc"
