#pragma once
// The frameless window `main` with its webview.
#include <QIcon>
#include <QWebEngineFullScreenRequest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "shell/shell_page.h"

namespace talvoro {

inline constexpr int window_width = 1500;
inline constexpr int window_height = 800;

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
  bool maximized_before_full_screen_ = false;
  QWebEngineView* view_ = nullptr;
  ShellPage* page_ = nullptr;
};

// Restores from minimised, shows and focuses; each step is tried whatever the others did.
void show_main_window(QWidget* window);

}  // namespace talvoro
