#pragma once
// The page of the window `main`: which origins get the camera and the microphone, and what may
// happen to the window's document (it stays the shell page; pages open no windows).
#include <QUrl>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>

namespace talvoro {

class ShellPage : public QWebEnginePage {
  Q_OBJECT
 public:
  ShellPage(QWebEngineProfile* profile, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;

 private:
  void decide_permission(const QUrl& origin, QWebEnginePage::Feature feature);
  void open_new_window(QWebEngineNewWindowRequest& request);
};

// Whether a page origin is the shell host or the origin of the configured room server.
bool media_origin_allowed(const QUrl& origin, const QString& server_url);

}  // namespace talvoro
