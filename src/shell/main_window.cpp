#include "shell/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QMouseEvent>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWindow>

#include "lib/settings.h"
#include "shell/bridge_script.h"
#include "shell/device_ids_script.h"
#include "shell/pages.h"

namespace talvoro {
namespace {

const QColor background(0x33, 0x36, 0x3D);
constexpr int resize_margin = 6;

int default_port(const QString& scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return -1;
}

QWebEngineScript document_script(const char* name, std::string_view source) {
  QWebEngineScript script;
  script.setName(name);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(true);
  script.setSourceCode(QString::fromUtf8(source.data(), static_cast<qsizetype>(source.size())));
  return script;
}

// Addresses the system's browser is trusted with: the web, nothing local.
bool is_web_address(const QUrl& url) {
  return url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}

bool is_shell_page(const QUrl& url) {
  return url.scheme() == QLatin1String(shell_scheme.data(), static_cast<qsizetype>(shell_scheme.size())) &&
         url.host() == QLatin1String(shell_host.data(), static_cast<qsizetype>(shell_host.size())) && url.port() == -1;
}

}  // namespace

bool media_origin_allowed(const QUrl& origin, const QString& server_url) {
  auto same = [](const QUrl& a, const QUrl& b) {
    const QString scheme = a.scheme().toLower();
    return !scheme.isEmpty() && scheme == b.scheme().toLower() && a.host().toLower() == b.host().toLower() &&
           a.port(default_port(scheme)) == b.port(default_port(scheme));
  };
  const QUrl shell(QString::fromUtf8(shell_origin.data(), static_cast<qsizetype>(shell_origin.size())));
  return same(origin, shell) || same(origin, QUrl(server_url));
}

ShellPage::ShellPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
  connect(this, &QWebEnginePage::featurePermissionRequested, this, &ShellPage::decide_permission);
  connect(this, &QWebEnginePage::newWindowRequested, this, &ShellPage::open_new_window);
}

// The window's document is the shell page, always: a room that took the top would run with the
// shell's grants and without its title bar. A link the user followed there goes to the browser.
bool ShellPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
  if (!is_main_frame || is_shell_page(url)) return true;
  if (type == NavigationTypeLinkClicked && is_web_address(url)) QDesktopServices::openUrl(url);
  return false;
}

// Pages get no windows of their own; new windows asked for with a click open in the browser.
void ShellPage::open_new_window(QWebEngineNewWindowRequest& request) {
  if (request.isUserInitiated() && is_web_address(request.requestedUrl()))
    QDesktopServices::openUrl(request.requestedUrl());
}

QWebEnginePage* ShellPage::createWindow(WebWindowType) { return nullptr; }

void ShellPage::decide_permission(const QUrl& origin, QWebEnginePage::Feature feature) {
  const bool media = feature == MediaAudioCapture || feature == MediaVideoCapture || feature == MediaAudioVideoCapture;
  // The room address is read when the request arrives, so a new address counts at once.
  const bool allowed = media && media_origin_allowed(origin, QString::fromStdString(load_settings().server_url));
  setFeaturePermission(origin, feature, allowed ? PermissionGrantedByUser : PermissionDeniedByUser);
}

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
  // Inserted first, so the integration script wraps the stable ids rather than the engine's.
  page_->scripts().insert(document_script("talvoro-device-ids", device_ids_script));
  page_->scripts().insert(document_script("talvoro-bridge", bridge_script));
  page_->scripts().insert(document_script("talvoro-inject", injected_script()));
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
    showFullScreen();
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
