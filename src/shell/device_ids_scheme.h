#pragma once
// talvoro-ids: in the engine. A frame asks it for its stable device ids' key and gets the key of
// the origin the engine names as the asker, never one the page names: a frame of another site,
// or a blank frame it made (which has its maker's origin), learns its own origin's key alone.
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>

namespace talvoro {

// Registers the scheme with the engine; must run before the application object exists.
void register_device_ids_scheme();

class DeviceIdsSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void install(QWebEngineProfile& profile);
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace talvoro
