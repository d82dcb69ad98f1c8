#pragma once
// The frameless window `main` with its webview, and the page that decides camera
// and microphone requests.
#include <QIcon>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineView>

namespace talvoro {

inline constexpr int window_width = 1500;
inline constexpr int window_height = 800;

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

// The frameless window; its webview is put in once the engine is made.
class MainWindow : public QWidget {
  Q_OBJECT
 public:
  explicit MainWindow(const QIcon& icon);
  void attach_webview(QWebEngineProfile* profile, const QUrl& url);
  QWebEnginePage* page() const { return page_; }

 signals:
  void close_requested();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void follow_full_screen(QWebEngineFullScreenRequest request);

  QRect before_full_screen_;
  QWebEngineView* view_ = nullptr;
  ShellPage* page_ = nullptr;
};

// Restores from minimised, shows and focuses; each step is tried whatever the others did.
void show_main_window(QWidget* window);

// Whether a page origin is the shell host or the origin of the configured room server.
bool media_origin_allowed(const QUrl& origin, const QString& server_url);

}  // namespace talvoro
