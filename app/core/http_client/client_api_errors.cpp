#include "app/core/http_client/client_api_errors.h"

#include <map>
#include <nlohmann/json.hpp>

#include "app/core/app_info/app_info.h"
#include "base/nesting_limit.h"
#include "base/text.h"
#include "base/url.h"

namespace app::core::http_client {
namespace {

struct Origin {
  std::string scheme, host, port, path;
};

// The parts of an absolute URL that are compared, scheme and host lower-cased; the port defaults
// by scheme.
std::optional<Origin> origin(const std::string& url) {
  auto parsed = base::parseUrl(url);
  if (!parsed || !parsed->host) return std::nullopt;
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  Origin o;
  o.scheme = lower(parsed->scheme);
  o.host = lower(parsed->hostText());
  o.port = parsed->port.value_or("");
  if (o.port.empty()) o.port = o.scheme == "https" ? "443" : o.scheme == "http" ? "80" : "";
  o.path = parsed->path.empty() ? "/" : parsed->path;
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
