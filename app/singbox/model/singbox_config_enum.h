// The enumerations of the core options: how traffic is captured, the IPv6 and DNS strategies, the
// TUN stack, the multiplexing protocol and the WARP chaining. Each member's key is how it is
// stored in the preferences and, where it reaches the core options document, its JSON value.
#pragma once

#include <array>
#include <string>

#include "app/core/localization/translations.h"
#include "app/core/model/enum_table.h"

namespace app::singbox {

// How traffic reaches the core; sent only as the three capture flags of the options document.
enum class ServiceMode { proxy, systemProxy, tun, tunService };
enum class IPv6Mode { disable, enable, prefer, only };
// `auto_` is the member "auto" (sent as the empty text: the core's own choice).
enum class DomainStrategy { auto_, preferIpv6, preferIpv4, ipv4Only, ipv6Only };
enum class WarpDetourMode { proxyOverWarp, warpOverProxy };
enum class TunImplementation { mixed, system, gvisor };
enum class MuxProtocol { h2mux, smux, yamux };

// config.shortServiceModes.<mode>: the tray's and quick settings' label.
std::string presentShort(ServiceMode mode, const core::localization::Translations& t);
// config.serviceModes.<mode>: the mode's one-line description.
std::string describe(ServiceMode mode, const core::localization::Translations& t);
// config.ipv6Modes.<mode>.
std::string present(IPv6Mode mode, const core::localization::Translations& t);

}  // namespace app::singbox

namespace app::core::model {

template <>
struct EnumTable<singbox::ServiceMode> {
  using M = singbox::ServiceMode;
  static constexpr std::string_view typeName = "ServiceMode";
  static constexpr std::array<EnumMember<M>, 4> members = {
      {{M::proxy, "proxy", "proxy"},
       {M::systemProxy, "systemProxy", "system-proxy"},
       {M::tun, "tun", "vpn"},
       {M::tunService, "tunService", "vpn-service"}}};
};

template <>
struct EnumTable<singbox::IPv6Mode> {
  using M = singbox::IPv6Mode;
  static constexpr std::string_view typeName = "IPv6Mode";
  static constexpr std::array<EnumMember<M>, 4> members = {{{M::disable, "disable", "ipv4_only"},
                                                            {M::enable, "enable", "prefer_ipv4"},
                                                            {M::prefer, "prefer", "prefer_ipv6"},
                                                            {M::only, "only", "ipv6_only"}}};
};

template <>
struct EnumTable<singbox::DomainStrategy> {
  using M = singbox::DomainStrategy;
  static constexpr std::string_view typeName = "DomainStrategy";
  static constexpr std::array<EnumMember<M>, 5> members = {
      {{M::auto_, "auto", ""},
       {M::preferIpv6, "preferIpv6", "prefer_ipv6"},
       {M::preferIpv4, "preferIpv4", "prefer_ipv4"},
       {M::ipv4Only, "ipv4Only", "ipv4_only"},
       {M::ipv6Only, "ipv6Only", "ipv6_only"}}};
};

template <>
struct EnumTable<singbox::WarpDetourMode> {
  using M = singbox::WarpDetourMode;
  static constexpr std::string_view typeName = "WarpDetourMode";
  static constexpr std::array<EnumMember<M>, 2> members = {
      {{M::proxyOverWarp, "proxyOverWarp", "proxy_over_warp"},
       {M::warpOverProxy, "warpOverProxy", "warp_over_proxy"}}};
};

template <>
struct EnumTable<singbox::TunImplementation> {
  using M = singbox::TunImplementation;
  static constexpr std::string_view typeName = "TunImplementation";
  static constexpr std::array<EnumMember<M>, 3> members = {{{M::mixed, "mixed", "mixed"},
                                                            {M::system, "system", "system"},
                                                            {M::gvisor, "gvisor", "gvisor"}}};
};

template <>
struct EnumTable<singbox::MuxProtocol> {
  using M = singbox::MuxProtocol;
  static constexpr std::string_view typeName = "MuxProtocol";
  static constexpr std::array<EnumMember<M>, 3> members = {
      {{M::h2mux, "h2mux", "h2mux"}, {M::smux, "smux", "smux"}, {M::yamux, "yamux", "yamux"}}};
};

}  // namespace app::core::model
