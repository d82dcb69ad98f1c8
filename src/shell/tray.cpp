#include "shell/tray.h"

#include <QAction>
#include <chrono>

#include "shell/main_window.h"
#include "shell/tray_host.h"

namespace talvoro {
namespace {

// How long a hidden window waits for a missing tray host (one restarting, or still coming up
// at log-on), and how often it looks.
constexpr std::chrono::milliseconds tray_host_grace{2000};
constexpr std::chrono::milliseconds tray_host_poll{250};
// A shown window only waits for its icon's host: a panel that starts late.
constexpr std::chrono::milliseconds late_tray_host_poll{2000};

}  // namespace

Tray::Tray(const QIcon& icon, QWidget* window) : window_(window), image_(icon) {
  QAction* open = menu_.addAction(QStringLiteral("Abrir"));
  QAction* quit = menu_.addAction(QStringLiteral("Sair"));
  connect(open, &QAction::triggered, this, [this] { show_main_window(window_); });
  connect(quit, &QAction::triggered, this, &Tray::quit_requested);

  if (!tray_icon_waits_for_host() || tray_host_present()) make_icon();
  // A hidden window is reached only through the tray: while it is hidden, a tray host missing
  // for a while shows it. An icon that waits for its host is made when the host comes.
  hidden_start_settled_ = window_->isVisible();
  if (!hidden_start_settled_ || !icon_) {
    watch_.setInterval(tray_host_poll);
    connect(&watch_, &QTimer::timeout, this, &Tray::look_for_tray_host);
    watch_.start();
  }
}

Tray::~Tray() = default;

void Tray::make_icon() {
  icon_ = std::make_unique<QSystemTrayIcon>(image_);
  icon_->setToolTip(QStringLiteral("Talvoro"));
  icon_->setContextMenu(&menu_);
  connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) show_main_window(window_);
  });
  icon_->show();
}

void Tray::look_for_tray_host() {
  const bool host = tray_host_present();
  if (host && !icon_) make_icon();
  if (!hidden_start_settled_) {
    if (window_->isVisible()) {
      hidden_start_settled_ = true;
    } else if (host) {
      missing_.invalidate();
    } else if (!missing_.isValid()) {
      missing_.start();
    } else if (missing_.elapsed() >= tray_host_grace.count()) {
      hidden_start_settled_ = true;
      show_main_window(window_);
    }
  }
  if (hidden_start_settled_ && icon_)
    watch_.stop();
  else if (hidden_start_settled_)
    watch_.setInterval(late_tray_host_poll);
}

}  // namespace talvoro
