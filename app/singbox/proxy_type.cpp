#include "app/singbox/proxy_type.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

namespace app::singbox {
namespace {

struct Entry {
  ProxyType type;
  std::string_view name;
  std::string_view label;
};

constexpr std::array<Entry, 30> kEntries{{
    {ProxyType::direct, "direct", "Direct"},
    {ProxyType::block, "block", "Block"},
    {ProxyType::dns, "dns", "DNS"},
    {ProxyType::socks, "socks", "SOCKS"},
    {ProxyType::http, "http", "HTTP"},
    {ProxyType::shadowsocks, "shadowsocks", "Shadowsocks"},
    {ProxyType::vmess, "vmess", "VMess"},
    {ProxyType::trojan, "trojan", "Trojan"},
    {ProxyType::naive, "naive", "Naive"},
    {ProxyType::wireguard, "wireguard", "WireGuard"},
    {ProxyType::hysteria, "hysteria", "Hysteria"},
    {ProxyType::tor, "tor", "Tor"},
    {ProxyType::ssh, "ssh", "SSH"},
    {ProxyType::shadowtls, "shadowtls", "ShadowTLS"},
    {ProxyType::shadowsocksr, "shadowsocksr", "ShadowsocksR"},
    {ProxyType::vless, "vless", "VLESS"},
    {ProxyType::tuic, "tuic", "TUIC"},
    {ProxyType::hysteria2, "hysteria2", "Hysteria2"},
    {ProxyType::anytls, "anytls", "AnyTLS"},
    {ProxyType::selector, "selector", "Selector"},
    {ProxyType::urltest, "urltest", "URLTest"},
    {ProxyType::warp, "warp", "Warp"},
    {ProxyType::xvless, "xvless", "xVLESS"},
    {ProxyType::xvmess, "xvmess", "xVMess"},
    {ProxyType::xtrojan, "xtrojan", "xTrojan"},
    {ProxyType::xfreedom, "xfreedom", "xFragment"},
    {ProxyType::xshadowsocks, "xshadowsocks", "xShadowsocks"},
    {ProxyType::xsocks, "xsocks", "xSocks"},
    {ProxyType::invalid, "invalid", "Invalid"},
    {ProxyType::unknown, "unknown", "Unknown"},
}};

constexpr std::array<ProxyType, 30> kValues = [] {
  std::array<ProxyType, 30> out{};
  for (std::size_t i = 0; i < kEntries.size(); ++i) out[i] = kEntries[i].type;
  return out;
}();

constexpr std::array<ProxyType, 2> kGroupValues{ProxyType::selector, ProxyType::urltest};

const Entry& entryOf(ProxyType type) { return kEntries[static_cast<std::size_t>(type)]; }

// Each value's name to the value, built once at first use.
const std::map<std::string, ProxyType, std::less<>>& keyMap() {
  static const auto* map = [] {
    auto* m = new std::map<std::string, ProxyType, std::less<>>();
    for (const auto& e : kEntries) m->emplace(std::string(e.name), e.type);
    return m;
  }();
  return *map;
}

}  // namespace

std::span<const ProxyType> proxyTypeValues() { return kValues; }
std::string_view proxyTypeName(ProxyType type) { return entryOf(type).name; }
std::string_view proxyTypeLabel(ProxyType type) { return entryOf(type).label; }
std::span<const ProxyType> proxyTypeGroupValues() { return kGroupValues; }

ProxyType proxyTypeFromJson(std::optional<std::string_view> text) {
  if (!text) return ProxyType::unknown;
  std::string lower(*text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto& map = keyMap();
  auto it = map.find(lower);
  return it == map.end() ? ProxyType::unknown : it->second;
}

std::string toString(ProxyType type) { return "ProxyType." + std::string(proxyTypeName(type)); }

}  // namespace app::singbox
