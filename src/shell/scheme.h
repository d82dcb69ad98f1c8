#pragma once
// talvoro:// in the engine: the embedded pages for documents of the shell host, and the page
// bridge's calls, each checked by the bridge before it runs.
#include <QUrl>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>
#include <functional>
#include <string>
#include <string_view>

#include "shell/bridge.h"

namespace talvoro {

// Registers the scheme with the engine; must run before the application object exists.
void register_shell_scheme();

// Whether an address is on the shell host.
bool is_shell_url(const QUrl& url);

// The address of an embedded page, e.g. "/index.html".
QUrl shell_page_url(std::string_view key);

// Answers a request with a JSON body (the bridge's reply forms).
void reply_json(QWebEngineUrlRequestJob* job, const std::string& body);

class ShellSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  // Runs a call that passed the bridge's checks; it answers the job itself.
  using BridgeRunner = std::function<void(QWebEngineUrlRequestJob*, const BridgeCall&)>;

  explicit ShellSchemeHandler(BridgeRunner run) : run_(std::move(run)) {}
  void install(QWebEngineProfile& profile);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  BridgeRunner run_;
};

}  // namespace talvoro
