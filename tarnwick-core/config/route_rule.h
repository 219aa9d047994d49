// A user routing rule of the core options ("rules"). The document carries these records; no
// builder acts on them yet. The three enumerations are written in the document as their numbers;
// each also has a table from its name to its number and back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::config {

enum class Outbound : std::int32_t { proxy = 0, direct = 1, direct_with_fragment = 2, block = 3 };
enum class Network : std::int32_t { all = 0, tcp = 1, udp = 2 };
enum class Protocol : std::int32_t {
  tls = 0,
  http = 1,
  quic = 2,
  stun = 3,
  dns = 4,
  bittorrent = 5
};

// Name of a value ("proxy", "tcp", "quic"...); the empty text for a number outside the table.
std::string_view OutboundName(Outbound value);
std::string_view NetworkName(Network value);
std::string_view ProtocolName(Protocol value);
std::optional<Outbound> OutboundFromName(std::string_view name);
std::optional<Network> NetworkFromName(std::string_view name);
std::optional<Protocol> ProtocolFromName(std::string_view name);

struct Rule {
  std::uint32_t ListOrder = 0;
  bool Enabled = false;
  std::string Name;
  config::Outbound Outbound = config::Outbound::proxy;
  std::vector<std::string> RuleSets;
  std::vector<std::string> PackageNames;
  std::vector<std::string> ProcessNames;
  std::vector<std::string> ProcessPaths;
  config::Network Network = config::Network::all;
  std::vector<std::string> PortRanges;
  std::vector<std::string> SourcePortRanges;
  std::vector<config::Protocol> Protocols;
  std::vector<std::string> IpCidrs;
  std::vector<std::string> SourceIpCidrs;
  std::vector<std::string> Domains;
  std::vector<std::string> DomainSuffixes;
  std::vector<std::string> DomainKeywords;
  std::vector<std::string> DomainRegexes;

  bool operator==(const Rule&) const = default;
};

}  // namespace tarnwick::config
