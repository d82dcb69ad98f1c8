#pragma once
// The program's shell: the setup step, the commands the pages call, the tray and the
// way out.
#include <QElapsedTimer>
#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>
#include <memory>
#include <string>
#include <vector>

#include "lib/result.h"
#include "shell/bridge.h"
#include "shell/main_window.h"
#include "shell/spread.h"

namespace talvoro {

// Registers talvoro:// with the engine; must run before the application object exists.
void register_shell_scheme();

class Shell;

class ShellSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  explicit ShellSchemeHandler(Shell& shell) : shell_(shell) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  Shell& shell_;
};

class Shell : public QObject {
  Q_OBJECT
 public:
  Shell();
  ~Shell() override;

  // The setup step, in its order; a failure text means the program cannot start.
  Status setup(const std::vector<std::string>& args);
  void run_bridge_call(QWebEngineUrlRequestJob* job, const BridgeCall& call);

 private:
  Status create_main_window(bool visible);
  void attach_webview();
  Status create_tray();
  void watch_tray_host();
  void save_settings(QWebEngineUrlRequestJob* job, const Settings& incoming);
  std::string window_op(const std::string& op);
  void request_exit();

  QIcon icon_;
  QWebEngineProfile* profile_ = nullptr;
  std::unique_ptr<ShellSchemeHandler> scheme_;
  MainWindow* window_ = nullptr;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<QTimer> tray_watch_;
  QElapsedTimer tray_missing_;
};

}  // namespace talvoro
