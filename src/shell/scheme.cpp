#include "shell/scheme.h"

#include <QBuffer>
#include <QUrlQuery>
#include <QWebEngineUrlScheme>

#include "shell/host.h"
#include "shell/pages.h"

namespace talvoro {
namespace {

QString text(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QByteArray scheme_name() { return QByteArray(shell_scheme.data(), static_cast<qsizetype>(shell_scheme.size())); }

void reply(QWebEngineUrlRequestJob* job, const QByteArray& media_type, QByteArray body) {
  auto* buffer = new QBuffer(job);
  buffer->setData(std::move(body));
  buffer->open(QIODevice::ReadOnly);
  job->reply(media_type, buffer);
}

}  // namespace

void register_shell_scheme() {
  QWebEngineUrlScheme scheme(scheme_name());
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // A secure context that may frame a plain-http room, and that no other origin may load.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme);
  QWebEngineUrlScheme::registerScheme(scheme);
}

bool is_shell_url(const QUrl& url) {
  return is_shell_host(url.scheme().toStdString(), url.host().toStdString(), url.port());
}

QUrl shell_page_url(std::string_view key) { return QUrl(text(shell_origin) + text(key)); }

void reply_json(QWebEngineUrlRequestJob* job, const std::string& body) {
  reply(job, "application/json", QByteArray::fromStdString(body));
}

void ShellSchemeHandler::install(QWebEngineProfile& profile) { profile.installUrlSchemeHandler(scheme_name(), this); }

void ShellSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  const QUrl initiator = job->initiator();
  if (url.host() != text(shell_host)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  if (url.path() == text(bridge_path)) {
    if (!bridge_caller_allowed(initiator.scheme().toStdString(), initiator.host().toStdString(), initiator.port(),
                               job->requestMethod().toStdString())) {
      job->fail(QWebEngineUrlRequestJob::RequestDenied);
      return;
    }
    const QUrlQuery query(url);
    const std::string command = query.queryItemValue("c", QUrl::FullyDecoded).toStdString();
    const std::string args = query.queryItemValue("a", QUrl::FullyDecoded).toStdString();
    auto call = check_bridge_call(command, args);
    if (!call) {
      reply_json(job, bridge_err(call.error()));
      return;
    }
    run_(job, call.value());
    return;
  }
  // Loads started by another origin (the room and its frames) get nothing.
  if (!initiator.isEmpty() && !is_shell_url(initiator)) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  auto page = embedded_page(page_key_for(url.path().toStdString()));
  if (!page) {
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  reply(job, QByteArray::fromStdString(page->media_type), QByteArray::fromStdString(page->content));
}

}  // namespace talvoro
