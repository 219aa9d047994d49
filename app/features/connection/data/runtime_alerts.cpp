#include "app/features/connection/data/runtime_alerts.h"

#include <algorithm>
#include <cctype>

namespace app::features::connection {
namespace {

const FriendlyConnectionError kRouteFailure{
    kInternalRouteFailure, "Internal DNS/routing failed. Please reconnect and retry."};
const FriendlyConnectionError kTlsVerification{kNodeUnavailable, "Node TLS verification failed."};
const FriendlyConnectionError kTlsConfiguration{kNodeUnavailable,
                                                "Node TLS configuration is invalid."};
const FriendlyConnectionError kReset{kNodeUnavailable, "Node connection was reset by peer."};
const FriendlyConnectionError kTimedOut{
    kNodeUnavailable,
    "Node connection timed out. The subscription may be expired or the node may be unavailable."};
const FriendlyConnectionError kRefused{kNodeUnavailable, "Node connection was refused."};

// Whether `line` names an address starting with `prefix`: the match must not continue a longer
// address ("10.198.18.1" is no fake-IP address).
bool namesAddress(std::string_view line, std::string_view prefix) {
  for (auto at = line.find(prefix); at != std::string_view::npos; at = line.find(prefix, at + 1)) {
    if (at == 0) return true;
    const unsigned char before = static_cast<unsigned char>(line[at - 1]);
    if (!std::isxdigit(before) && before != '.' && before != ':') return true;
  }
  return false;
}

// The engine's own internal addresses: its DNS server inside the TUN network and the fake-IP
// ranges it hands out. Other private networks (containers, LANs) are the user's own traffic.
bool namesInternalAddress(std::string_view line) {
  return namesAddress(line, "172.18.0.2:853") || namesAddress(line, "198.18.") ||
         namesAddress(line, "fc00::");
}

struct Pattern {
  std::string_view text;
  const FriendlyConnectionError* alert;
};

const Pattern kPatterns[] = {
    {"tls: failed to verify certificate", &kTlsVerification},
    {"missing server_name or insecure=true", &kTlsConfiguration},
    {"connection reset by peer", &kReset},
    {"err_connection_reset", &kReset},
    {"i/o timeout", &kTimedOut},
    {"deadline exceeded", &kTimedOut},
    {"connection refused", &kRefused},
};

}  // namespace

std::optional<FriendlyConnectionError> runtimeAlertFromLine(std::string_view text) {
  std::string line(text);
  std::transform(line.begin(), line.end(), line.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto has = [&line](std::string_view s) { return line.find(s) != std::string::npos; };
  if (!has("connection: open connection to") || !has("using outbound/")) return std::nullopt;
  if (has("using outbound/urltest[") || has("using outbound/direct[direct]")) return std::nullopt;
  if (namesInternalAddress(line)) return kRouteFailure;
  for (const auto& p : kPatterns) {
    if (has(p.text)) return *p.alert;
  }
  return std::nullopt;
}

ConnectionFailurePtr mapRuntimeAlert(const std::vector<std::string>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (auto alert = runtimeAlertFromLine(*it)) return connection_failure::unexpected(*alert);
  }
  return nullptr;
}

}  // namespace app::features::connection
