#include "shell/main_window.h"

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

#include "lib/settings.h"
#include "server/origin.h"
#include "shell/bridge_script.h"
#include "shell/device_ids.h"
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

}  // namespace

bool media_origin_allowed(const QUrl& origin, const QString& server_url) {
  auto same = [](const QUrl& a, const QUrl& b) {
    const QString scheme = a.scheme().toLower();
    return !scheme.isEmpty() && scheme == b.scheme().toLower() && a.host().toLower() == b.host().toLower() &&
           a.port(default_port(scheme)) == b.port(default_port(scheme));
  };
  const QUrl shell(QString::fromUtf8(shell_origin.data(), static_cast<qsizetype>(shell_origin.size())));
  return same(origin, shell) ||
         origin_matches(origin.toString(QUrl::FullyEncoded).toStdString(), server_url.toStdString());
}

ShellPage::ShellPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
  connect(this, &QWebEnginePage::featurePermissionRequested, this, &ShellPage::decide_permission);
}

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
  page_->scripts().insert(document_script("talvoro-device-ids", installed_device_ids_script()));
  page_->scripts().insert(document_script("talvoro-bridge", bridge_script));
  page_->scripts().insert(document_script("talvoro-inject", injected_script()));
  view_->setPage(page_);
  // A room element that asks for full screen gets the whole screen, as in a browser.
  connect(page_, &QWebEnginePage::fullScreenRequested, this, [this](QWebEngineFullScreenRequest request) {
    request.accept();
    if (request.toggleOn())
      showFullScreen();
    else
      showNormal();
  });
  layout()->addWidget(view_);
  setFocusProxy(view_);
  view_->setUrl(url);
  view_->show();
  if (isActiveWindow()) view_->setFocus();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  event->accept();
  emit close_requested();
}

// Edge presses resize the frameless window through the window manager.
bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::MouseButtonPress || !watched->isWidgetType()) return false;
  auto* widget = static_cast<QWidget*>(watched);
  if (widget->window() != this || !windowHandle() || isMaximized()) return false;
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
