// Talvoro: the frameless window around the room site, its tray icon, and the capture
// server the room page shares screens through.
#include <QApplication>
#include <QLoggingCategory>
#include <cstdio>
#include <string>
#include <vector>

#include "shell/device_ids_scheme.h"
#include "shell/process_env.h"
#include "shell/shell.h"
#include "shell/startup.h"

namespace {

int cannot_start(const std::string& why) {
  std::fprintf(stderr, "não abriu o Talvoro: %s\n", why.c_str());
  return 101;
}

}  // namespace

int main(int argc, char** argv) {
  // Read before Qt takes its own options out of argv.
  const std::vector<std::string> args(argv + 1, argv + argc);

  talvoro::prepare_web_engine_environment();
  // The room frame is another site's content: in a renderer of its own, a flaw in it does not
  // reach the shell page that holds the bridge.
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
          QByteArray::fromStdString(talvoro::with_site_isolation(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").toStdString())));
  if (auto problem = talvoro::display_problem()) return cannot_start(*problem);
  talvoro::register_shell_scheme();
  talvoro::register_device_ids_scheme();
  // The engine's start-up report is for Qt's developers, not for whoever started us.
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QApplication::setApplicationName("talvoro");
  QApplication::setApplicationVersion("0.1.0");
  QApplication::setOrganizationDomain("vantrel.win");
  QGuiApplication::setDesktopFileName("talvoro");
  // The program ends through "Sair" or a close request of its window, never on its own.
  QApplication::setQuitOnLastWindowClosed(false);

  int code = 0;
  {
    talvoro::Shell shell;
    if (auto ready = shell.setup(args); !ready) return cannot_start(ready.error());
    code = QApplication::exec();
  }
  return code;
}
