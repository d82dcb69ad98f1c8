#include "shell/shell.h"

#include <QApplication>
#include <QImage>
#include <QPointer>
#include <QWebEngineScript>
#include <QWebEngineSettings>

#include "lib/autostart.h"
#include "lib/settings.h"
#include "shell/capture_side.h"
#include "shell/spread_window.h"
#include "shell/startup.h"
#include "shell/window_dispatch.h"

namespace talvoro {
namespace {

// Shell-wide, as the pages see it: one spread state for the process.
SpreadState spread_state;

QString text(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

Shell::Shell() = default;

Shell::~Shell() {
  // Before the engine goes: tray icon away, page before profile.
  tray_.reset();
  delete window_;
  window_ = nullptr;
  delete profile_;
}

Status Shell::setup(const std::vector<std::string>& args) {
  apply_autostart(load_settings());
  capture_ = start_capture_side();
  const bool visible = start_visible(args);

  QImage image(":/talvoro.png");
  if (image.isNull()) return fail("não li o ícone do programa");
  icon_ = QIcon(QPixmap::fromImage(image));

  if (auto made = create_main_window(visible); !made) return made;
  return create_tray();
}

Status Shell::create_main_window(bool visible) {
  window_ = new MainWindow(icon_);
  connect(window_, &MainWindow::close_requested, this, &Shell::request_exit);
  // Shown before the engine starts: the window maps while the engine takes the thread,
  // which measured faster to a loaded room than waiting for its first paint.
  if (visible) window_->show();
  attach_webview();
  return {};
}

void Shell::attach_webview() {
  if (profile_) return;
  profile_ = new QWebEngineProfile(QStringLiteral("talvoro"));
  QWebEngineSettings* s = profile_->settings();
  s->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
  // Off in Qt by default: requestFullscreen() would be refused before our handler sees it.
  s->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
  // New windows go to the system's browser, and only with a click: no pop-ups of a page's own.
  s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  scheme_ = std::make_unique<ShellSchemeHandler>(
      [this](QWebEngineUrlRequestJob* job, const BridgeCall& call) { run_bridge_call(job, call); });
  scheme_->install(*profile_);
  window_->attach_webview(profile_, shell_page_url("/index.html"));
}

Status Shell::create_tray() {
  tray_ = std::make_unique<Tray>(icon_, window_);
  connect(tray_.get(), &Tray::quit_requested, this, &Shell::request_exit);
  return {};
}

void Shell::request_exit() { QCoreApplication::exit(0); }

void Shell::run_bridge_call(QWebEngineUrlRequestJob* job, const BridgeCall& call) {
  switch (call.command) {
    case BridgeCommand::get_settings:
      reply_json(job, bridge_ok(settings_json(load_settings())));
      return;
    case BridgeCommand::save_settings:
      save_settings(job, call.incoming);
      return;
    case BridgeCommand::toggle_maximize: {
      if (compositor_maximizes()) {
        reply_json(job, bridge_ok(toggle_compositor_maximize(*window_) ? "true" : "false"));
        return;
      }
      QtSpreadWindow w(window_);
      auto maxed = toggle_maximize(spread_state, w);
      reply_json(job, maxed ? bridge_ok(maxed.value() ? "true" : "false") : bridge_err(maxed.error()));
      return;
    }
    case BridgeCommand::window:
      reply_json(job, bridge_ok(run_window_op(*window_, call.window_op)));
      return;
    case BridgeCommand::capture_access:
      reply_json(job, bridge_ok(capture_access_json(capture_.key, capture_.listening)));
      return;
  }
}

void Shell::save_settings(QWebEngineUrlRequestJob* job, const Settings& incoming) {
  const Settings stored = settings_to_store(incoming);
  if (auto written = write_settings_file(stored); !written) {
    reply_json(job, bridge_err(written.error()));
    return;
  }
  apply_autostart(stored);
  const std::string payload = settings_json(stored);
  const QString script = "window.__talvoroEmit && window.__talvoroEmit('settings-changed', " + text(payload) + ");";
  // The call resolves once the pages have run their handlers.
  QPointer<QWebEngineUrlRequestJob> pending(job);
  const std::string body = bridge_ok(payload);
  window_->page()->runJavaScript(script, QWebEngineScript::MainWorld, [pending, body](const QVariant&) {
    if (pending) reply_json(pending, body);
  });
}

}  // namespace talvoro
