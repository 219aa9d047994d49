#include "app/core/http_client/client_api_errors.h"

#include <map>
#include <nlohmann/json.hpp>

#include "app/core/app_info/app_info.h"
#include "base/nesting_limit.h"
#include "base/text.h"

namespace app::core::http_client {
namespace {

struct Origin {
  std::string scheme, host, port, path;
};

// Splits an absolute URL into the parts compared; the port defaults by scheme.
std::optional<Origin> origin(const std::string& url) {
  auto s = url.find("://");
  if (s == std::string::npos) return std::nullopt;
  Origin o;
  o.scheme = url.substr(0, s);
  for (auto& c : o.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto start = s + 3;
  auto end = url.find_first_of("/?#", start);
  std::string authority =
      url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  auto colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    o.host = authority.substr(0, colon);
    o.port = authority.substr(colon + 1);
  } else {
    o.host = authority;
  }
  for (auto& c : o.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (o.port.empty()) o.port = o.scheme == "https" ? "443" : o.scheme == "http" ? "80" : "";
  if (end != std::string::npos && url[end] == '/') {
    auto pathEnd = url.find_first_of("?#", end);
    o.path = url.substr(end, pathEnd == std::string::npos ? std::string::npos : pathEnd - end);
  } else {
    o.path = "/";
  }
  return o;
}

}  // namespace

bool isClientApiRequest(const tk::http::Request& request, std::optional<std::string> apiUrl) {
  auto api = origin(apiUrl.value_or(app_info::apiUrl()));
  auto req = origin(request.url);
  if (!api || !req) return false;
  return api->scheme == req->scheme && api->host == req->host && api->port == req->port &&
         req->path.rfind(api->path, 0) == 0;
}

std::string clientApiErrorMessage(const tk::http::HttpError& error) {
  if (auto& response = error.response()) {
    auto json = response->json;
    if (!json && base::jsonNestingWithin(response->body)) {
      json = nlohmann::json::parse(response->body, nullptr, false);
    }
    if (json && json->is_object() && json->contains("msg") && (*json)["msg"].is_string()) {
      auto msg = std::string(base::trim((*json)["msg"].get<std::string>(), " \t\r\n"));
      if (!msg.empty()) return msg;
    }
  }
  return error.what();
}

std::optional<std::string> localizeClientApiMessage(const std::optional<std::string>& code,
                                                    const localization::Translations& t) {
  if (!code || code->rfind("client.", 0) != 0) return std::nullopt;
  static const std::map<std::string, std::string> kKeys = {
      {"client.unauthorizedClient", "client.unauthorizedClient"},
      {"client.serverError", "client.serverError"},
      {"client.invalidCredentials", "client.invalidCredentials"},
      {"client.sessionVerificationRequired", "client.sessionVerificationRequired"},
      {"client.ipLimitReached", "client.ipLimitReached"},
      {"client.networkChanged", "client.networkChanged"},
      {"client.sessionExpired", "client.sessionExpired"},
      {"client.sessionInvalidTryAgain", "client.sessionInvalidtryagain"},
      {"client.sessionInvalidtryagain", "client.sessionInvalidtryagain"},
      {"client.sessionInvalid", "client.sessionInvalid"},
      {"client.sessionKickout", "client.sessionKickout"},
      {"client.accountDisabled", "client.accoundBanned"},
      {"client.accoundBanned", "client.accoundBanned"},
      {"client.loginRequired", "client.loginRequired"},
      {"client.subscribeFailed", "client.subscribeFailed"},
      {"client.unexpectedError", "client.unexpectedError"},
      {"client.unsupportrequest", "client.unsupportrequest"},
  };
  auto it = kKeys.find(*code);
  if (it == kKeys.end()) return std::nullopt;
  auto value = t[it->second];
  if (!value) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&*value)) return *s;
  return std::nullopt;
}

}  // namespace app::core::http_client
