#pragma once
// The tray icon and its menu ("Abrir", "Sair"), and the watch that keeps a hidden window within
// reach when no tray host can show it.
#include <QElapsedTimer>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <memory>

namespace talvoro {

class Tray : public QObject {
  Q_OBJECT
 public:
  // A left click and "Abrir" bring `window` up; "Sair" asks the shell to end.
  Tray(const QIcon& icon, QWidget* window);
  ~Tray() override;

 signals:
  void quit_requested();

 private:
  void make_icon();
  void look_for_tray_host();

  QWidget* window_;
  QIcon image_;
  QMenu menu_;  // before the icon, which holds it
  std::unique_ptr<QSystemTrayIcon> icon_;
  QTimer watch_;
  QElapsedTimer missing_;
  bool hidden_start_settled_ = false;
};

}  // namespace talvoro
