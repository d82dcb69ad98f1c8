#pragma once
// The program's shell: the setup step, the commands the pages call, and the way out. The
// scheme, the tray, the window operations and the window are rooms of their own.
#include <QIcon>
#include <QObject>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <memory>
#include <string>
#include <vector>

#include "lib/result.h"
#include "shell/bridge.h"
#include "shell/capture_side.h"
#include "shell/main_window.h"
#include "shell/scheme.h"
#include "shell/tray.h"

namespace talvoro {

class Shell : public QObject {
  Q_OBJECT
 public:
  Shell();
  ~Shell() override;

  // The setup step, in its order; a failure text means the program cannot start.
  Status setup(const std::vector<std::string>& args);

 private:
  Status create_main_window(bool visible);
  void attach_webview();
  Status create_tray();
  void run_bridge_call(QWebEngineUrlRequestJob* job, const BridgeCall& call);
  void save_settings(QWebEngineUrlRequestJob* job, const Settings& incoming);
  void request_exit();

  QIcon icon_;
  QWebEngineProfile* profile_ = nullptr;
  std::unique_ptr<ShellSchemeHandler> scheme_;
  MainWindow* window_ = nullptr;
  std::unique_ptr<Tray> tray_;
  CaptureSide capture_;
};

}  // namespace talvoro
