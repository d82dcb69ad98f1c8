#include "shell/shell_page.h"

#include <QApplication>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QWidget>

#include "lib/settings.h"
#include "server/origin.h"
#include "shell/scheme.h"

namespace talvoro {
namespace {

int default_port(const QString& scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return -1;
}

// Addresses the system's browser is trusted with: the web, nothing local.
bool is_web_address(const QUrl& url) {
  return url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}

}  // namespace

void PressGate::pressed(qint64 now_ms) {
  at_ms_ = now_ms;
  ready_ = true;
}

void PressGate::released(qint64 now_ms) {
  if (ready_) at_ms_ = now_ms;
}

bool PressGate::take(qint64 now_ms) {
  if (!ready_ || now_ms - at_ms_ > window_ms) return false;
  ready_ = false;
  return true;
}

bool media_origin_allowed(const QUrl& origin, const QString& server_url) {
  auto same = [](const QUrl& a, const QUrl& b) {
    const QString scheme = a.scheme().toLower();
    return !scheme.isEmpty() && scheme == b.scheme().toLower() && a.host().toLower() == b.host().toLower() &&
           a.port(default_port(scheme)) == b.port(default_port(scheme));
  };
  return same(origin, shell_page_url("")) ||
         origin_matches(origin.toString(QUrl::FullyEncoded).toStdString(), server_url.toStdString());
}

ShellPage::ShellPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
  connect(this, &QWebEnginePage::featurePermissionRequested, this, &ShellPage::decide_permission);
  connect(this, &QWebEnginePage::newWindowRequested, this, &ShellPage::open_new_window);
  clock_.start();
  // The engine's widgets under the view come and go with its renderers; the application sees
  // every input event before any of them.
  qApp->installEventFilter(this);
}

bool ShellPage::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  // A second press soon after the first, at the same place, comes as a double click.
  const bool press =
      type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick || type == QEvent::KeyPress;
  if (!press && type != QEvent::MouseButtonRelease) return false;
  auto* view = qobject_cast<QWidget*>(parent());
  auto* widget = qobject_cast<QWidget*>(watched);
  if (!view || !widget || !(widget == view || view->isAncestorOf(widget))) return false;
  // Qt itself makes input only from the window system's; a page's synthetic events never get here.
  if (type == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->isAutoRepeat()) return false;
  if (type == QEvent::MouseButtonRelease)
    presses_.released(clock_.elapsed());
  else
    presses_.pressed(clock_.elapsed());
  return false;
}

void ShellPage::open_in_browser(const QUrl& url) {
  if (is_web_address(url) && presses_.take(clock_.elapsed())) QDesktopServices::openUrl(url);
}

// The window's document is the shell page, always: a room that took the top would run with the
// shell's grants and without its title bar. A link the user followed there goes to the browser.
// The engine counts a script's click on a link as a followed link, and a gesture lasts seconds
// and many openings: the user's own press decides.
bool ShellPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
  if (!is_main_frame || is_shell_url(url)) return true;
  if (type == NavigationTypeLinkClicked) open_in_browser(url);
  return false;
}

// Pages get no windows of their own; new windows asked for with a click open in the browser.
void ShellPage::open_new_window(QWebEngineNewWindowRequest& request) {
  if (request.isUserInitiated()) open_in_browser(request.requestedUrl());
}

QWebEnginePage* ShellPage::createWindow(WebWindowType) { return nullptr; }

void ShellPage::decide_permission(const QUrl& origin, QWebEnginePage::Feature feature) {
  const bool media = feature == MediaAudioCapture || feature == MediaVideoCapture || feature == MediaAudioVideoCapture;
  // The room address is read when the request arrives, so a new address counts at once.
  const bool allowed = media && media_origin_allowed(origin, QString::fromStdString(load_settings().server_url));
  setFeaturePermission(origin, feature, allowed ? PermissionGrantedByUser : PermissionDeniedByUser);
}

}  // namespace talvoro
