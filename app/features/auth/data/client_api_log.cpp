#include "app/features/auth/data/client_api_log.h"

#include <array>
#include <string_view>

namespace app::features::auth {
namespace {

bool sameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool isCredentialMember(std::string_view key) {
  static constexpr std::array<std::string_view, 4> kKeys = {"password", "subscribe_url",
                                                            "subscribe_link", "invite_url"};
  for (auto k : kKeys) {
    if (key == k) return true;
  }
  return false;
}

}  // namespace

std::string maskedHeadersText(const tk::http::Headers& headers) {
  std::string out = "{";
  bool first = true;
  for (auto& [name, value] : headers.fields()) {
    if (!first) out += ", ";
    first = false;
    bool secret = sameNoCase(name, "X-Client-Token") || sameNoCase(name, "Cookie");
    out += name + ": " + (secret ? std::string(kMasked) : value);
  }
  return out + "}";
}

nlohmann::json maskCredentials(nlohmann::json value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (isCredentialMember(it.key()) && !it.value().is_null()) {
        it.value() = kMasked;
      } else {
        it.value() = maskCredentials(std::move(it.value()));
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) element = maskCredentials(std::move(element));
  }
  return value;
}

std::string requestBodyText(const nlohmann::json& body) {
  if (body.is_null() || (body.is_object() && body.empty())) return "<empty>";
  return maskCredentials(body).dump();
}

std::string answerBodyText(const nlohmann::json& body) {
  if (body.is_string()) return body.get<std::string>();
  return maskCredentials(body).dump();
}

}  // namespace app::features::auth
