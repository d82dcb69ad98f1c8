#include "shell/tray.h"

#include <QAction>
#include <chrono>

#include "shell/main_window.h"

namespace talvoro {
namespace {

// How long a hidden window waits for a missing tray host (one restarting, or still coming up
// at log-on), and how often it looks.
constexpr std::chrono::milliseconds tray_host_grace{2000};
constexpr std::chrono::milliseconds tray_host_poll{250};

}  // namespace

Tray::Tray(const QIcon& icon, QWidget* window) : window_(window), icon_(icon) {
  QAction* open = menu_.addAction(QStringLiteral("Abrir"));
  QAction* quit = menu_.addAction(QStringLiteral("Sair"));
  connect(open, &QAction::triggered, this, [this] { show_main_window(window_); });
  connect(quit, &QAction::triggered, this, &Tray::quit_requested);

  icon_.setToolTip(QStringLiteral("Talvoro"));
  icon_.setContextMenu(&menu_);
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) show_main_window(window_);
  });
  icon_.show();

  // A hidden window is reached only through the tray: while it is hidden, a tray host missing
  // for a while shows it.
  if (!window_->isVisible()) {
    watch_.setInterval(tray_host_poll);
    connect(&watch_, &QTimer::timeout, this, &Tray::look_for_tray_host);
    watch_.start();
  }
}

void Tray::look_for_tray_host() {
  if (window_->isVisible()) {
    watch_.stop();
  } else if (QSystemTrayIcon::isSystemTrayAvailable()) {
    missing_.invalidate();
  } else if (!missing_.isValid()) {
    missing_.start();
  } else if (missing_.elapsed() >= tray_host_grace.count()) {
    watch_.stop();
    show_main_window(window_);
  }
}

}  // namespace talvoro
