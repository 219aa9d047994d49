#include "tarnwick-core/viruz/records.h"

#include <array>
#include <string_view>

namespace tarnwick::viruz {
namespace {

using Json = nlohmann::ordered_json;

template <size_t N>
std::string nameOf(int32_t value, const std::array<std::string_view, N>& names) {
  if (value >= 0 && static_cast<size_t>(value) < N) return std::string(names[value]);
  return std::to_string(value);
}

// Writers that leave out zero values, so every record follows the same omission rule.
void put(Json& out, const char* key, const std::string& v) {
  if (!v.empty()) out[key] = v;
}
void put(Json& out, const char* key, bool v) {
  if (v) out[key] = true;
}
template <class Int>
  requires std::is_integral_v<Int>
void put(Json& out, const char* key, Int v) {
  if (v != 0) out[key] = v;
}
void put(Json& out, const char* key, double v) {
  if (v != 0.0) out[key] = v;
}
template <class Enum>
  requires std::is_enum_v<Enum>
void put(Json& out, const char* key, Enum v) {
  put(out, key, static_cast<int32_t>(v));
}
template <class Record>
void put(Json& out, const char* key, const std::optional<Record>& v) {
  if (v) out[key] = ToJson(*v);
}
template <class Record>
void put(Json& out, const char* key, const std::vector<Record>& v) {
  if (v.empty()) return;
  Json list = Json::array();
  for (const auto& item : v) list.push_back(ToJson(item));
  out[key] = std::move(list);
}

}  // namespace

std::string ToString(CoreStates v) {
  static constexpr std::array<std::string_view, 4> kNames = {"STOPPED", "STARTING", "STARTED",
                                                             "STOPPING"};
  return nameOf(static_cast<int32_t>(v), kNames);
}

std::string ToString(MessageType v) {
  static constexpr std::array<std::string_view, 15> kNames = {
      "EMPTY",           "EMPTY_CONFIGURATION",   "START_COMMAND_SERVER", "CREATE_SERVICE",
      "START_SERVICE",   "UNEXPECTED_ERROR",      "ALREADY_STARTED",      "ALREADY_STOPPED",
      "INSTANCE_NOT_FOUND", "INSTANCE_NOT_STOPPED", "INSTANCE_NOT_STARTED",
      "ERROR_BUILDING_CONFIG", "ERROR_PARSING_CONFIG", "ERROR_READING_CONFIG", "ERROR_EXTENSION"};
  return nameOf(static_cast<int32_t>(v), kNames);
}

std::string ToString(SetupMode v) {
  static constexpr std::array<std::string_view, 5> kNames = {
      "OLD", "GRPC_NORMAL", "GRPC_BACKGROUND", "GRPC_NORMAL_INSECURE", "GRPC_BACKGROUND_INSECURE"};
  return nameOf(static_cast<int32_t>(v), kNames);
}

std::string ToString(LogLevel v) {
  static constexpr std::array<std::string_view, 5> kNames = {"DEBUG", "INFO", "WARNING", "ERROR",
                                                             "FATAL"};
  return nameOf(static_cast<int32_t>(v), kNames);
}

std::string ToString(LogType v) {
  static constexpr std::array<std::string_view, 3> kNames = {"CORE", "SERVICE", "CONFIG"};
  return nameOf(static_cast<int32_t>(v), kNames);
}

OutboundInfo::OutboundInfo(const OutboundInfo& other)
    : tag(other.tag),
      type(other.type),
      url_test_time(other.url_test_time),
      url_test_delay(other.url_test_delay),
      ipinfo(other.ipinfo),
      is_selected(other.is_selected),
      is_group(other.is_group),
      group_selected_outbound(other.group_selected_outbound
                                  ? std::make_unique<OutboundInfo>(*other.group_selected_outbound)
                                  : nullptr),
      is_secure(other.is_secure),
      is_visible(other.is_visible),
      port(other.port),
      host(other.host),
      tag_display(other.tag_display) {}

OutboundInfo& OutboundInfo::operator=(const OutboundInfo& other) {
  if (this != &other) {
    OutboundInfo copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Json ToJson(const Timestamp& r) {
  Json out = Json::object();
  put(out, "seconds", r.seconds);
  put(out, "nanos", r.nanos);
  return out;
}

Json ToJson(const CoreInfoResponse& r) {
  Json out = Json::object();
  put(out, "core_state", r.core_state);
  put(out, "message_type", r.message_type);
  put(out, "message", r.message);
  return out;
}

Json ToJson(const SystemInfo& r) {
  Json out = Json::object();
  put(out, "memory", r.memory);
  put(out, "goroutines", r.goroutines);
  put(out, "connections_in", r.connections_in);
  put(out, "connections_out", r.connections_out);
  put(out, "traffic_available", r.traffic_available);
  put(out, "uplink", r.uplink);
  put(out, "downlink", r.downlink);
  put(out, "uplink_total", r.uplink_total);
  put(out, "downlink_total", r.downlink_total);
  put(out, "current_outbound", r.current_outbound);
  put(out, "current_profile", r.current_profile);
  return out;
}

Json ToJson(const IpInfo& r) {
  Json out = Json::object();
  put(out, "ip", r.ip);
  put(out, "country_code", r.country_code);
  put(out, "region", r.region);
  put(out, "city", r.city);
  put(out, "asn", r.asn);
  put(out, "org", r.org);
  put(out, "latitude", r.latitude);
  put(out, "longitude", r.longitude);
  put(out, "postal_code", r.postal_code);
  return out;
}

Json ToJson(const OutboundInfo& r) {
  Json out = Json::object();
  put(out, "tag", r.tag);
  put(out, "type", r.type);
  put(out, "url_test_time", r.url_test_time);
  put(out, "url_test_delay", r.url_test_delay);
  put(out, "ipinfo", r.ipinfo);
  put(out, "is_selected", r.is_selected);
  put(out, "is_group", r.is_group);
  if (r.group_selected_outbound) out["group_selected_outbound"] = ToJson(*r.group_selected_outbound);
  put(out, "is_secure", r.is_secure);
  put(out, "is_visible", r.is_visible);
  put(out, "port", r.port);
  put(out, "host", r.host);
  put(out, "tag_display", r.tag_display);
  return out;
}

Json ToJson(const OutboundGroup& r) {
  Json out = Json::object();
  put(out, "tag", r.tag);
  put(out, "type", r.type);
  put(out, "selected", r.selected);
  put(out, "selectable", r.selectable);
  put(out, "Is_expand", r.Is_expand);
  put(out, "items", r.items);
  return out;
}

Json ToJson(const OutboundGroupList& r) {
  Json out = Json::object();
  put(out, "items", r.items);
  return out;
}

Json ToJson(const ParseResponse& r) {
  Json out = Json::object();
  put(out, "response_code", r.response_code);
  put(out, "content", r.content);
  put(out, "message", r.message);
  return out;
}

Json ToJson(const GenerateConfigResponse& r) {
  Json out = Json::object();
  put(out, "config_content", r.config_content);
  return out;
}

Json ToJson(const WarpAccount& r) {
  Json out = Json::object();
  put(out, "account_id", r.account_id);
  put(out, "access_token", r.access_token);
  return out;
}

Json ToJson(const WarpWireguardConfig& r) {
  Json out = Json::object();
  put(out, "private_key", r.private_key);
  put(out, "local_address_ipv4", r.local_address_ipv4);
  put(out, "local_address_ipv6", r.local_address_ipv6);
  put(out, "peer_public_key", r.peer_public_key);
  put(out, "client_id", r.client_id);
  return out;
}

Json ToJson(const WarpGenerationResponse& r) {
  Json out = Json::object();
  put(out, "account", r.account);
  put(out, "log", r.log);
  put(out, "config", r.config);
  return out;
}

}  // namespace tarnwick::viruz
