#include "shell/shell.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QScreen>
#include <QUrlQuery>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineUrlScheme>
#include <QWindow>
#include <chrono>
#include <nlohmann/json.hpp>

#include "lib/autostart.h"
#include "lib/settings.h"
#include "shell/capture_side.h"
#include "shell/pages.h"
#include "shell/startup.h"
#include "shell/x11_work_area.h"

namespace talvoro {
namespace {

const QByteArray scheme_name("talvoro");

// How long a hidden window waits for a missing tray host, and how often it looks.
constexpr std::chrono::milliseconds tray_host_grace{2000};
constexpr std::chrono::milliseconds tray_host_poll{250};

// Shell-wide, as the pages see it: one spread state for the process.
SpreadState spread_state;

bool is_shell_origin(const QUrl& url) {
  return url.scheme() == QLatin1String("talvoro") && url.host() == QLatin1String("talvoro") && url.port() == -1;
}

void reply(QWebEngineUrlRequestJob* job, const QByteArray& media_type, QByteArray body) {
  auto* buffer = new QBuffer(job);
  buffer->setData(std::move(body));
  buffer->open(QIODevice::ReadOnly);
  job->reply(media_type, buffer);
}

void reply_json(QWebEngineUrlRequestJob* job, const std::string& body) {
  reply(job, "application/json", QByteArray::fromStdString(body));
}

QString text(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// The Qt window as toggle_maximize sees it; coordinates are the window system's.
class QtSpreadWindow : public SpreadWindow {
 public:
  explicit QtSpreadWindow(QWidget* w) : w_(w) {}
  Result<Rect> outer_rect() override {
    QRect r = w_->frameGeometry();
    return Rect{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
  }
  Result<Rect> work_area() override {
    QScreen* screen = w_->screen();
    if (!screen) return fail("não achei o monitor");
    if (auto area = x11_work_area(*screen)) return *area;
    QRect a = screen->availableGeometry();
    if (!a.isValid()) return fail("não li a área da tela");
    return Rect{a.left(), a.top(), a.left() + a.width(), a.top() + a.height()};
  }
  Status place(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height) override {
    w_->setGeometry(left, top, width, height);
    return {};
  }

 private:
  // In Qt's coordinates; X11 gives device pixels, and Qt scales sizes from the
  // monitor's top-left corner.
  static std::optional<Rect> x11_work_area(const QScreen& screen) {
    const auto desktop = x11_desktop_work_area();
    if (!desktop) return std::nullopt;
    const QRect g = screen.geometry();
    const qreal dpr = screen.devicePixelRatio();
    const Rect monitor{g.left(), g.top(), g.left() + qRound(g.width() * dpr), g.top() + qRound(g.height() * dpr)};
    const auto area = monitor_work_area(monitor, *desktop);
    if (!area) return std::nullopt;
    const auto logical = [dpr](std::int32_t origin, std::int32_t v) {
      return origin + static_cast<std::int32_t>(qRound((v - origin) / dpr));
    };
    return Rect{logical(g.left(), area->left), logical(g.top(), area->top), logical(g.left(), area->right),
                logical(g.top(), area->bottom)};
  }

  QWidget* w_;
};

}  // namespace

void register_shell_scheme() {
  QWebEngineUrlScheme scheme(scheme_name);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // A secure context that may frame a plain-http room, and that no other origin may load.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void ShellSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  const QUrl initiator = job->initiator();
  if (url.host() != QLatin1String("talvoro")) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  if (url.path() == text(bridge_path)) {
    // Every call proves its origin: only documents of the shell host reach the commands.
    if (!is_shell_origin(initiator) || job->requestMethod() != "GET") {
      job->fail(QWebEngineUrlRequestJob::RequestDenied);
      return;
    }
    const QUrlQuery query(url);
    const std::string command = query.queryItemValue("c", QUrl::FullyDecoded).toStdString();
    const std::string args = query.queryItemValue("a", QUrl::FullyDecoded).toStdString();
    auto call = check_bridge_call(command, args);
    if (!call) {
      reply_json(job, bridge_err(call.error()));
      return;
    }
    shell_.run_bridge_call(job, call.value());
    return;
  }
  // Loads started by another origin (the room and its frames) get nothing.
  if (!initiator.isEmpty() && !is_shell_origin(initiator)) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  auto page = embedded_page(page_key_for(url.path().toStdString()));
  if (!page) {
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  reply(job, QByteArray::fromStdString(page->media_type), QByteArray::fromStdString(page->content));
}

Shell::Shell() = default;

Shell::~Shell() {
  // Before the engine goes: tray icon away, page before profile.
  tray_watch_.reset();
  tray_.reset();
  menu_.reset();
  delete window_;
  window_ = nullptr;
  delete profile_;
}

Status Shell::setup(const std::vector<std::string>& args) {
  apply_autostart(load_settings());
  start_capture_side();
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
  scheme_ = std::make_unique<ShellSchemeHandler>(*this);
  profile_->installUrlSchemeHandler(scheme_name, scheme_.get());
  window_->attach_webview(profile_, QUrl(QStringLiteral("talvoro://talvoro/index.html")));
}

Status Shell::create_tray() {
  menu_ = std::make_unique<QMenu>();
  QAction* open = menu_->addAction(QStringLiteral("Abrir"));
  QAction* quit = menu_->addAction(QStringLiteral("Sair"));
  connect(open, &QAction::triggered, this, [this] { show_main_window(window_); });
  connect(quit, &QAction::triggered, this, &Shell::request_exit);

  tray_ = std::make_unique<QSystemTrayIcon>(icon_);
  tray_->setToolTip(QStringLiteral("Talvoro"));
  tray_->setContextMenu(menu_.get());
  connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) show_main_window(window_);
  });
  tray_->show();
  watch_tray_host();
  return {};
}

// A hidden window is reached only through the tray: while it is hidden, a tray host that is
// missing for a while (not just restarting, nor still coming up at log-on) shows it.
void Shell::watch_tray_host() {
  if (window_->isVisible()) return;
  tray_watch_ = std::make_unique<QTimer>();
  tray_watch_->setInterval(tray_host_poll);
  connect(tray_watch_.get(), &QTimer::timeout, this, [this] {
    if (window_->isVisible()) {
      tray_watch_->stop();
    } else if (QSystemTrayIcon::isSystemTrayAvailable()) {
      tray_missing_.invalidate();
    } else if (!tray_missing_.isValid()) {
      tray_missing_.start();
    } else if (tray_missing_.elapsed() >= tray_host_grace.count()) {
      tray_watch_->stop();
      show_main_window(window_);
    }
  });
  tray_watch_->start();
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
      QtSpreadWindow w(window_);
      auto maxed = toggle_maximize(spread_state, w);
      reply_json(job, maxed ? bridge_ok(maxed.value() ? "true" : "false") : bridge_err(maxed.error()));
      return;
    }
    case BridgeCommand::window:
      reply_json(job, bridge_ok(window_op(call.window_op)));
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

std::string Shell::window_op(const std::string& op) {
  QWidget* w = window_;
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  const qreal scale = w->devicePixelRatioF();
  auto size = [scale](QSize s) {
    return "{\"width\":" + std::to_string(qRound(s.width() * scale)) +
           ",\"height\":" + std::to_string(qRound(s.height() * scale)) + "}";
  };
  auto position = [scale](QPoint p) {
    return "{\"x\":" + std::to_string(qRound(p.x() * scale)) + ",\"y\":" + std::to_string(qRound(p.y() * scale)) + "}";
  };
  if (op == "minimize") {
    w->showMinimized();
  } else if (op == "close") {
    // Queued: the close ends the program, and the call's reply goes out first.
    QMetaObject::invokeMethod(w, &QWidget::close, Qt::QueuedConnection);
  } else if (op == "hide") {
    w->hide();
  } else if (op == "show") {
    w->show();
  } else if (op == "unminimize") {
    w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
  } else if (op == "set_focus") {
    w->raise();
    w->activateWindow();
  } else if (op == "start_dragging") {
    if (QWindow* handle = w->windowHandle()) handle->startSystemMove();
  } else if (op == "internal_toggle_maximize") {
    if (w->isMaximized())
      w->showNormal();
    else
      w->showMaximized();
  } else if (op == "is_maximized") {
    return flag(w->isMaximized());
  } else if (op == "is_minimized") {
    return flag(w->isMinimized());
  } else if (op == "is_visible") {
    return flag(w->isVisible());
  } else if (op == "is_focused") {
    return flag(w->isActiveWindow());
  } else if (op == "title") {
    return nlohmann::json(w->windowTitle().toStdString()).dump();
  } else if (op == "scale_factor") {
    return std::to_string(scale);
  } else if (op == "inner_size" || op == "outer_size") {
    return size(op == "inner_size" ? w->size() : w->frameGeometry().size());
  } else if (op == "outer_position") {
    return position(w->frameGeometry().topLeft());
  } else if (op == "inner_position") {
    return position(w->geometry().topLeft());
  }
  return "null";
}

}  // namespace talvoro
