/*
 * Prepares headers and JSON bodies for the log by replacing credential values with kMasked. Header
 * names are compared without regard to case, JSON keys exactly. The two body functions pass
 * structured JSON through maskCredentials, which walks down objects and lists, before dumping it.
 */
#include "app/features/auth/data/client_api_log.h"

#include <array>
#include <string_view>

#include "base/text.h"

namespace app::features::auth {
namespace {

bool sameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values, so a plain char has to go through unsigned
    // char first.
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

std::string maskCookie(const std::string& cookie) {
  std::string out;
  std::size_t at = 0;
  while (at <= cookie.size()) {
    auto end = cookie.find(';', at);
    if (end == std::string::npos) end = cookie.size();
    std::string piece(
        base::trim(std::string_view(cookie).substr(at, end - at), base::kAsciiBlanks));
    auto eq = piece.find('=');
    // The first "=" splits the piece, so "sid=a=b" becomes "sid=***" and nothing of the value
    // remains.
    if (eq != std::string::npos && eq > 0) piece = piece.substr(0, eq + 1) + kMasked;
    if (!out.empty()) out += "; ";
    out += piece;
    // Steps past the ";". For "a=1;b=2" the pieces start at 0 and 4, then 8 exceeds the size of 7
    // and ends the loop.
    at = end + 1;
  }
  return out;
}

std::string maskedHeadersText(const tk::http::Headers& headers, bool cookieNames) {
  std::string out = "{";
  bool first = true;
  for (auto& [name, value] : headers.fields()) {
    if (!first) out += ", ";
    first = false;
    bool cookie = sameNoCase(name, "Cookie");
    bool secret = sameNoCase(name, "X-Client-Token") || cookie;
    std::string shown = !secret ? value : cookie && cookieNames ? maskCookie(value) : kMasked;
    out += name + ": " + shown;
  }
  return out + "}";
}

// Works on its own copy, so the JSON a caller goes on to read keeps its real values; children are
// moved down and back to save copying.
nlohmann::json maskCredentials(nlohmann::json value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      // A null credential stays null, so the log still shows that no value was there.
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
