#include "shell/device_ids_scheme.h"

#include <QBuffer>
#include <QUrl>
#include <QWebEngineUrlScheme>
#include <string>

#include "lib/settings.h"
#include "shell/device_ids.h"
#include "shell/host.h"

namespace talvoro {
namespace {

QByteArray scheme_name() {
  return QByteArray(device_ids_scheme.data(), static_cast<qsizetype>(device_ids_scheme.size()));
}

std::string origin_of(const QUrl& url) {
  return device_ids_origin(url.scheme().toStdString(), url.host(QUrl::FullyEncoded).toStdString(), url.port());
}

// The origin whose key the asker gets. The shell page lists the devices for the room, so its ids
// are the room's: the configured room server's, read when it asks.
std::string asker_origin(const QUrl& initiator) {
  if (is_shell_host(initiator.scheme().toStdString(), initiator.host().toStdString(), initiator.port())) {
    const QUrl room(QString::fromStdString(load_settings().server_url));
    if (room.scheme() != QLatin1String("http") && room.scheme() != QLatin1String("https")) return {};
    return origin_of(room);
  }
  // An opaque origin ("null": sandboxed frames, data: documents) has no ids to keep.
  return origin_of(initiator);
}

}  // namespace

void register_device_ids_scheme() {
  QWebEngineUrlScheme scheme(scheme_name());
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
  // Asked from every site, https ones and ones with a strict content policy included; the engine
  // lets the asker alone read the answer.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                  QWebEngineUrlScheme::ContentSecurityPolicyIgnored);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void DeviceIdsSchemeHandler::install(QWebEngineProfile& profile) {
  profile.installUrlSchemeHandler(scheme_name(), this);
}

void DeviceIdsSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const std::string origin = asker_origin(job->initiator());
  if (job->requestUrl() != QUrl(QString::fromUtf8(device_ids_key_url.data(), device_ids_key_url.size())) ||
      job->requestMethod() != "GET" || origin.empty()) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  auto* body = new QBuffer(job);
  body->setData(QByteArray::fromStdString(device_ids_origin_key(installed_device_ids_secret(), origin)));
  body->open(QIODevice::ReadOnly);
  job->reply("text/plain", body);
}

}  // namespace talvoro
