// The kinds registry: one table per section from "type" to the options record that holds the
// kind's fields. Several types may share a record (udp/tcp DNS servers); decoding fills the
// record through its field list, encoding writes it back in the same order.
#include "engine/option/kinds.h"

#include "engine/option/field_codec.h"

namespace engine::option::detail {
namespace {

// "type" and "tag" are read by the caller; the kind's own fields follow them.
template <class Item, class Record>
constexpr KindEntry<Item> kind(std::string_view type) {
  return KindEntry<Item>{
      type,
      [](const Json& object, Item& out, const Path& path) {
        decodeFields(object, out.options.template emplace<Record>(), path, {"type", "tag"});
      },
      // Unqualified: the options are a std::variant or a BoxedVariant, each with its own access.
      [](const Item& in, Json& object) { encodeFields(get<Record>(in.options), object); },
      [](const Item& in) { return holds_alternative<Record>(in.options); },
  };
}

// Transports have no tag.
template <class Record>
constexpr KindEntry<V2RayTransportOptions> transport(std::string_view type) {
  return KindEntry<V2RayTransportOptions>{
      type,
      [](const Json& object, V2RayTransportOptions& out, const Path& path) {
        decodeFields(object, out.options.template emplace<Record>(), path, {"type"});
      },
      [](const V2RayTransportOptions& in, Json& object) {
        encodeFields(std::get<Record>(in.options), object);
      },
      [](const V2RayTransportOptions& in) { return std::holds_alternative<Record>(in.options); },
  };
}

const KindEntry<Outbound> kOutboundKinds[] = {
    kind<Outbound, DirectOutboundOptions>("direct"),
    kind<Outbound, BlockOutboundOptions>("block"),
    kind<Outbound, DnsOutboundOptions>("dns"),
    kind<Outbound, SelectorOutboundOptions>("selector"),
    kind<Outbound, UrlTestOutboundOptions>("urltest"),
    kind<Outbound, SocksOutboundOptions>("socks"),
    kind<Outbound, HttpOutboundOptions>("http"),
    kind<Outbound, ShadowsocksOutboundOptions>("shadowsocks"),
    kind<Outbound, VmessOutboundOptions>("vmess"),
    kind<Outbound, VlessOutboundOptions>("vless"),
    kind<Outbound, TrojanOutboundOptions>("trojan"),
    kind<Outbound, WireGuardOutboundOptions>("wireguard"),
    kind<Outbound, HysteriaOutboundOptions>("hysteria"),
    kind<Outbound, Hysteria2OutboundOptions>("hysteria2"),
    kind<Outbound, TuicOutboundOptions>("tuic"),
    kind<Outbound, NaiveOutboundOptions>("naive"),
    kind<Outbound, ShadowTlsOutboundOptions>("shadowtls"),
    kind<Outbound, SshOutboundOptions>("ssh"),
    kind<Outbound, TorOutboundOptions>("tor"),
    kind<Outbound, AnyTlsOutboundOptions>("anytls"),
};

const KindEntry<Inbound> kInboundKinds[] = {
    kind<Inbound, MixedInboundOptions>("mixed"), kind<Inbound, SocksInboundOptions>("socks"),
    kind<Inbound, HttpInboundOptions>("http"),   kind<Inbound, DirectInboundOptions>("direct"),
    kind<Inbound, TunInboundOptions>("tun"),
};

const KindEntry<Endpoint> kEndpointKinds[] = {
    kind<Endpoint, WireGuardEndpointOptions>("wireguard"),
};

// The address form has no "type" (or the explicit "legacy").
const KindEntry<DnsServer> kDnsServerKinds[] = {
    kind<DnsServer, LegacyDnsServerOptions>(""),
    kind<DnsServer, LegacyDnsServerOptions>("legacy"),
    kind<DnsServer, LocalDnsServerOptions>("local"),
    kind<DnsServer, HostsDnsServerOptions>("hosts"),
    kind<DnsServer, RemoteDnsServerOptions>("udp"),
    kind<DnsServer, RemoteDnsServerOptions>("tcp"),
    kind<DnsServer, RemoteTlsDnsServerOptions>("tls"),
    kind<DnsServer, RemoteTlsDnsServerOptions>("quic"),
    kind<DnsServer, RemoteHttpsDnsServerOptions>("https"),
    kind<DnsServer, RemoteHttpsDnsServerOptions>("h3"),
    kind<DnsServer, DhcpDnsServerOptions>("dhcp"),
    kind<DnsServer, FakeIpDnsServerOptions>("fakeip"),
};

const KindEntry<V2RayTransportOptions> kTransportKinds[] = {
    transport<HttpTransportOptions>("http"),
    transport<WebSocketTransportOptions>("ws"),
    transport<QuicTransportOptions>("quic"),
    transport<GrpcTransportOptions>("grpc"),
    transport<HttpUpgradeTransportOptions>("httpupgrade"),
};

}  // namespace

template <>
std::span<const KindEntry<Outbound>> kindTable<Outbound>() {
  return kOutboundKinds;
}
template <>
std::span<const KindEntry<Inbound>> kindTable<Inbound>() {
  return kInboundKinds;
}
template <>
std::span<const KindEntry<Endpoint>> kindTable<Endpoint>() {
  return kEndpointKinds;
}
template <>
std::span<const KindEntry<DnsServer>> kindTable<DnsServer>() {
  return kDnsServerKinds;
}
template <>
std::span<const KindEntry<V2RayTransportOptions>> kindTable<V2RayTransportOptions>() {
  return kTransportKinds;
}
template <>
std::span<const KindEntry<Service>> kindTable<Service>() {
  return {};
}

}  // namespace engine::option::detail

namespace engine::option {
namespace {

template <class Item>
std::vector<std::string_view> typesOf() {
  std::vector<std::string_view> out;
  for (const auto& e : detail::kindTable<Item>())
    if (!e.type.empty()) out.push_back(e.type);
  return out;
}

}  // namespace

std::vector<std::string_view> kindTypes(Section section) {
  switch (section) {
    case Section::Inbound:
      return typesOf<Inbound>();
    case Section::Outbound:
      return typesOf<Outbound>();
    case Section::Endpoint:
      return typesOf<Endpoint>();
    case Section::DnsServer:
      return typesOf<DnsServer>();
    case Section::Transport:
      return typesOf<V2RayTransportOptions>();
    case Section::Service:
      return typesOf<Service>();
  }
  return {};
}

bool isKnownKind(Section section, std::string_view type) {
  for (auto t : kindTypes(section))
    if (t == type) return true;
  return section == Section::DnsServer && type.empty();
}

}  // namespace engine::option
