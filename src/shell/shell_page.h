#pragma once
// The page of the window `main`: which origins get the camera and the microphone, and what may
// happen to the window's document (it stays the shell page; pages open no windows, and the
// system's browser opens once per press the user made on the view).
#include <QElapsedTimer>
#include <QUrl>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>

namespace talvoro {

// One opening of the system's browser per real press, within a second of it. The presses are the
// ones the window system delivered to the view; nothing a page does counts as one.
class PressGate {
 public:
  static constexpr qint64 window_ms = 1000;
  // A mouse button or a key went down (a held key's repeats are not presses).
  void pressed(qint64 now_ms);
  // A mouse button came up: a click ends there, so the second runs from the release.
  void released(qint64 now_ms);
  // Whether an opening may start now; it spends the press.
  bool take(qint64 now_ms);

 private:
  qint64 at_ms_ = 0;
  bool ready_ = false;
};

class ShellPage : public QWebEnginePage {
  Q_OBJECT
 public:
  ShellPage(QWebEngineProfile* profile, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void decide_permission(const QUrl& origin, QWebEnginePage::Feature feature);
  void open_new_window(QWebEngineNewWindowRequest& request);
  void open_in_browser(const QUrl& url);

  QElapsedTimer clock_;
  PressGate presses_;
};

// Whether a page origin is the shell host or the origin of the configured room server.
bool media_origin_allowed(const QUrl& origin, const QString& server_url);

}  // namespace talvoro
