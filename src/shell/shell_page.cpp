#include "shell/shell_page.h"

#include <QDesktopServices>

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
}

// The window's document is the shell page, always: a room that took the top would run with the
// shell's grants and without its title bar. A link the user followed there goes to the browser.
bool ShellPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
  if (!is_main_frame || is_shell_url(url)) return true;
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

}  // namespace talvoro
