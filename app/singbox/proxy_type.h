// The kind of an outbound as the core names it. Each value has a JSON value (its name) and a
// display label; texts that match no name read as `unknown`.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace app::singbox {

enum class ProxyType {
  direct,
  block,
  dns,
  socks,
  http,
  shadowsocks,
  vmess,
  trojan,
  naive,
  wireguard,
  hysteria,
  tor,
  ssh,
  shadowtls,
  shadowsocksr,
  vless,
  tuic,
  hysteria2,
  anytls,
  selector,
  urltest,
  warp,
  xvless,
  xvmess,
  xtrojan,
  xfreedom,
  xshadowsocks,
  xsocks,
  invalid,
  unknown,
};

// Every value, in declaration order.
std::span<const ProxyType> proxyTypeValues();
// The JSON value: the value's name ("selector").
std::string_view proxyTypeName(ProxyType type);
// The display label ("Selector", "xFragment").
std::string_view proxyTypeLabel(ProxyType type);
// The value whose name equals `text` lower-cased; `unknown` for none or no match.
ProxyType proxyTypeFromJson(std::optional<std::string_view> text);
// The kinds that count as groups: selector and urltest.
std::span<const ProxyType> proxyTypeGroupValues();
// "ProxyType.selector".
std::string toString(ProxyType type);

}  // namespace app::singbox
