#include "shell/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWindow>

#include "shell/bridge_script.h"
#include "shell/device_ids.h"
#include "shell/device_ids_scheme.h"
#include "shell/pages.h"
#include "shell/shell_page.h"

namespace talvoro {
namespace {

const QColor background(0x33, 0x36, 0x3D);
constexpr int resize_margin = 6;

QWebEngineScript document_script(const char* name, std::string_view source) {
  QWebEngineScript script;
  script.setName(name);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(true);
  script.setSourceCode(QString::fromUtf8(source.data(), static_cast<qsizetype>(source.size())));
  return script;
}

}  // namespace

MainWindow::MainWindow(const QIcon& icon) {
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  setObjectName("main");
  setWindowTitle("Talvoro");
  setWindowIcon(icon);
  setMinimumSize(window_width, window_height);
  resize(window_width, window_height);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, background);
  setPalette(pal);
  setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    move(area.center() - QPoint(window_width / 2, window_height / 2));
  }
  // The webview's own widgets take the mouse; edge presses are watched on all of them.
  qApp->installEventFilter(this);
}

void MainWindow::attach_webview(QWebEngineProfile* profile, const QUrl& url) {
  view_ = new QWebEngineView(this);
  page_ = new ShellPage(profile, view_);
  page_->setBackgroundColor(background);
  // The profile's, not the page's: with the room in a renderer of its own, the engine dropped a
  // page's scripts from the shell page's renderer at its first reload. This page is the
  // profile's only one. Inserted first, so the integration script wraps the stable ids rather
  // than the engine's.
  QWebEngineScriptCollection* scripts = profile->scripts();
  scripts->insert(document_script("talvoro-device-ids", device_ids_script()));
  // Each frame's key, for the origin the engine names; the secret is read (or made) now, not at
  // a page's first question.
  installed_device_ids_secret();
  (new DeviceIdsSchemeHandler(profile))->install(*profile);
  scripts->insert(document_script("talvoro-bridge", bridge_script()));
  scripts->insert(document_script("talvoro-inject", injected_script()));
  view_->setPage(page_);
  // A room element that asks for full screen gets the whole screen, as in a browser.
  connect(page_, &QWebEnginePage::fullScreenRequested, this, &MainWindow::follow_full_screen);
  // The engine leaves Escape to the browser around it, which is us.
  auto* leave = new QAction(this);
  leave->setShortcut(Qt::Key_Escape);
  leave->setShortcutContext(Qt::WindowShortcut);
  connect(leave, &QAction::triggered, this, [this] {
    if (isFullScreen()) page_->triggerAction(QWebEnginePage::ExitFullScreen);
  });
  addAction(leave);
  layout()->addWidget(view_);
  setFocusProxy(view_);
  view_->setUrl(url);
  view_->show();
  if (isActiveWindow()) view_->setFocus();
}

void MainWindow::follow_full_screen(QWebEngineFullScreenRequest request) {
  request.accept();
  if (request.toggleOn() == isFullScreen()) return;
  if (request.toggleOn()) {
    // Put back by hand afterwards: a frameless window spread by toggle_maximize is in no state
    // of the window manager's that it would restore.
    before_full_screen_ = geometry();
    maximized_before_full_screen_ = isMaximized();
    showFullScreen();
  } else if (maximized_before_full_screen_) {
    // Maximised by the compositor (Wayland): the compositor puts it back.
    showMaximized();
  } else {
    showNormal();
    if (before_full_screen_.isValid()) setGeometry(before_full_screen_);
  }
}

void MainWindow::closeEvent(QCloseEvent* event) {
  event->accept();
  emit close_requested();
}

// Edge presses resize the frameless window through the window manager.
bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::MouseButtonPress || !watched->isWidgetType()) return false;
  auto* widget = static_cast<QWidget*>(watched);
  if (widget->window() != this || !windowHandle() || isMaximized() || isFullScreen()) return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  if (mouse->button() != Qt::LeftButton) return false;
  const QPoint p = mouse->globalPosition().toPoint() - frameGeometry().topLeft();
  Qt::Edges edges;
  if (p.x() < resize_margin) edges |= Qt::LeftEdge;
  if (p.x() >= width() - resize_margin) edges |= Qt::RightEdge;
  if (p.y() < resize_margin) edges |= Qt::TopEdge;
  if (p.y() >= height() - resize_margin) edges |= Qt::BottomEdge;
  if (!edges) return false;
  return windowHandle()->startSystemResize(edges);
}

void show_main_window(QWidget* window) {
  if (!window) return;
  window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  window->show();
  window->raise();
  window->activateWindow();
}

}  // namespace talvoro
