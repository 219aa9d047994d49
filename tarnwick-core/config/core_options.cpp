/*
 * Fills an options record from JSON: one function supplies the defaults, and a document is then
 * laid over whatever record the caller passes in. Each record type has a table tying keys to
 * members; the walk over a JSON object finds the row for a key and calls the `read` overload for
 * that member's type, which may walk a nested object or list in turn. One Decoder travels through
 * the walk and keeps the first error, so decoding goes on past a bad value. WireGuard settings
 * given as JSON text are applied last, once both Warp records are filled.
 */
#include "tarnwick-core/config/core_options.h"

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>

#include "base/nesting_limit.h"
#include "tarnwick-core/config/build_settings.h"
#include "tarnwick-core/hcommon/text.h"

namespace tarnwick::config {

// Members not assigned here keep the initialisers of their struct: `BypassLAN` stays false,
// `IPv6Mode` stays as is, `Rules` stays empty and both Warp records stay off. A value set here
// holds whenever a document read over this record leaves its key out.
CoreOptions DefaultCoreOptions() {
  CoreOptions o;
  o.EnableFullConfig = false;
  o.ExecuteConfigAsIs = true;
  o.LogLevel = "warn";
  o.LogFile = "data/box.log";
  o.EnableClashApi = true;
  o.ClashApiPort = 16756;
  o.Region = "other";
  // Designated initialisers must follow the member order of the struct, so reordering MuxOptions
  // means reordering this list. A document holding {"mux":{"enable":true}} keeps the padding, the
  // 8 streams and the protocol given here.
  o.Mux = MuxOptions{.Enable = false, .Padding = true, .MaxStreams = 8, .Protocol = "h2mux"};
  o.TLSTricks = config::TLSTricks{.EnableFragment = false,
                                  .FragmentSize = "10-100",
                                  .FragmentSleep = "50-200",
                                  .MixedSNICase = false,
                                  .EnablePadding = false,
                                  .PaddingSize = "1200-1500"};
  o.RemoteDnsAddress = "1.1.1.1";
  o.DirectDnsAddress = "1.1.1.1";
  // Keep the default ports distinct from each other and from `ClashApiPort`: two listeners cannot
  // normally share one address and port.
  o.MixedPort = 12334;
  o.TProxyPort = 12335;
  o.LocalDnsPort = 16450;
  o.MTU = 9000;
  o.StrictRoute = true;
  o.TUNStack = "mixed";
  o.ConnectionTestUrl = std::string(kDefaultConnectionTestUrl);
  // The type counts whole seconds, so this is ten minutes and the same number a document would
  // carry.
  o.URLTestInterval = DurationInSeconds(600);
  o.ResolveDestination = true;
  return o;
}

namespace {

using Json = nlohmann::ordered_json;

// Collects the first error while decoding goes on with the remaining keys.
struct Decoder {
  // Empty as long as nothing has failed; `ReadCoreOptions` turns a set value into its failure
  // result.
  std::optional<hcommon::Error> first;

  // Later messages are dropped, so the caller sees the earliest failure in decoding order, and
  // errors from the WireGuard texts come after those of the document.
  void fail(std::string message) {
    if (!first) first = hcommon::Error{std::move(message)};
  }
  // Names the JSON type found and not the value, so a private key or token under the wrong key is
  // not copied into the message. A text under "mtu" gives: cannot decode "mtu": expected an
  // unsigned integer, got string.
  void typeError(const Json& value, const std::string& path, std::string_view expected) {
    fail("cannot decode \"" + path + "\": expected " + std::string(expected) + ", got " +
         value.type_name());
  }
};

// Every reader is declared up front so the templates below find each overload.
void read(const Json& v, bool& out, Decoder& d, const std::string& path);
void read(const Json& v, std::string& out, Decoder& d, const std::string& path);
void read(const Json& v, std::uint16_t& out, Decoder& d, const std::string& path);
void read(const Json& v, std::uint32_t& out, Decoder& d, const std::string& path);
void read(const Json& v, std::int64_t& out, Decoder& d, const std::string& path);
void read(const Json& v, DurationInSeconds& out, Decoder& d, const std::string& path);
void read(const Json& v, DomainStrategy& out, Decoder& d, const std::string& path);
void read(const Json& v, WarpWireguardConfig& out, Decoder& d, const std::string& path);
void read(const Json& v, WarpAccount& out, Decoder& d, const std::string& path);
void read(const Json& v, WarpOptions& out, Decoder& d, const std::string& path);
void read(const Json& v, MuxOptions& out, Decoder& d, const std::string& path);
void read(const Json& v, TLSTricks& out, Decoder& d, const std::string& path);
void read(const Json& v, Rule& out, Decoder& d, const std::string& path);
// Serves enum members that have no reader of their own. On an equal match a plain function is
// preferred to a template, which is why a DomainStrategy is read as text and not as a number.
template <typename Enum>
requires std::is_enum_v<Enum>
void read(const Json& v, Enum& out, Decoder& d, const std::string& path);
// The readers take `out` by non-const reference, so a member whose type has no reader stops the
// build instead of slipping through a conversion.
template <typename T>
void read(const Json& v, std::vector<T>& out, Decoder& d, const std::string& path);

// One table row. `decode` hides the type of the member, so rows for a flag, a list and a nested
// record can stand in the same vector.
template <typename Rec>
struct Field {
  // A view, not a copy: the text must outlive the table, as the string literals in the tables
  // below do.
  std::string_view key;
  std::function<void(const Json&, Rec&, Decoder&, const std::string&)> decode;
};

template <typename Rec>
using Fields = std::vector<Field<Rec>>;

using hcommon::equalFold;

// An empty prefix means the top level: "" with "mtu" gives "mtu", while "warp" with "clean-port"
// gives "warp.clean-port".
std::string joinPath(const std::string& prefix, std::string_view key) {
  return prefix.empty() ? std::string(key) : prefix + "." + std::string(key);
}

// Members are decoded in document order; a key finds its field by exact name first, then by a
// case-insensitive match, and keys that name no field are skipped.
template <typename Rec>
void decodeObject(const Json& object, Rec& record, const Fields<Rec>& fields, Decoder& d,
                  const std::string& prefix) {
  // Spellings that differ in case reach the same field, and the later one wins:
  // {"MTU":1400,"mtu":9000} ends at 9000. This relies on the ordered JSON type, which keeps the
  // keys in document order. Two spellings of a nested record are merged key by key.
  for (auto it = object.begin(); it != object.end(); ++it) {
    const Field<Rec>* match = nullptr;
    for (const auto& f : fields) {
      if (f.key == it.key()) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto& f : fields) {
        if (equalFold(f.key, it.key())) {
          match = &f;
          break;
        }
      }
    }
    // The path uses the table's spelling, so an error under "MTU" is reported as "mtu".
    if (match != nullptr) match->decode(it.value(), record, d, joinPath(prefix, match->key));
  }
}

// Null leaves the member as the base record has it, as it does for texts, integers and nested
// records. Nothing is converted: 1 and "true" are both type errors.
void read(const Json& v, bool& out, Decoder& d, const std::string& path) {
  if (v.is_null()) return;
  if (!v.is_boolean()) return d.typeError(v, path, "a boolean");
  out = v.get<bool>();
}

void read(const Json& v, std::string& out, Decoder& d, const std::string& path) {
  if (v.is_null()) return;
  if (!v.is_string()) return d.typeError(v, path, "a string");
  out = v.get<std::string>();
}

// Whole numbers only: a fraction, a string or a value outside T's range is an error.
template <typename T>
requires std::is_integral_v<T>
void readInteger(const Json& v, T& out, Decoder& d, const std::string& path) {
  if (v.is_null()) return;
  const char* kind = std::is_signed_v<T> ? "a signed integer" : "an unsigned integer";
  // The parser keeps 1400 as an integer but 1400.0 and 1e3 as floating point, so those two are
  // refused. A whole number too large for 64 bits also becomes floating point and ends here.
  if (!v.is_number_integer()) return d.typeError(v, path, kind);
  // Numbers written without a sign arrive as unsigned, so the upper bound is the one to check. For
  // a 16-bit port 65535 passes, and 70000 fails as overflowing a 16-bit integer.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return d.fail("cannot decode \"" + path + "\": number " + std::to_string(n) + " overflows " +
                    std::to_string(sizeof(T) * 8) + "-bit integer");
    }
    out = static_cast<T>(n);
    return;
  }
  // What is left was written with a minus sign, so the lower bound is enough. For an unsigned T it
  // is 0 and -1 fails; without the check the cast would turn -1 into 65535 for a 16-bit port.
  auto n = v.get<std::int64_t>();
  if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
    return d.fail("cannot decode \"" + path + "\": number " + std::to_string(n) +
                  " is out of range");
  }
  out = static_cast<T>(n);
}

void read(const Json& v, std::uint16_t& out, Decoder& d, const std::string& p) {
  readInteger(v, out, d, p);
}
void read(const Json& v, std::uint32_t& out, Decoder& d, const std::string& p) {
  readInteger(v, out, d, p);
}
void read(const Json& v, std::int64_t& out, Decoder& d, const std::string& p) {
  readInteger(v, out, d, p);
}

// A null resets the interval to zero.
void read(const Json& v, DurationInSeconds& out, Decoder& d, const std::string& path) {
  if (v.is_null()) {
    out = DurationInSeconds(0);
    return;
  }
  std::int64_t seconds = 0;
  // `d` may already hold an error from an earlier key, so it cannot tell whether this value
  // failed. A decoder of its own can, and `out` then keeps its old value on failure.
  Decoder local;
  readInteger(v, seconds, local, path);
  if (local.first) return d.fail(local.first->message);
  out = DurationInSeconds(seconds);
}

// A null means as is.
void read(const Json& v, DomainStrategy& out, Decoder& d, const std::string& path) {
  if (v.is_null()) {
    out = DomainStrategy::AsIs;
    return;
  }
  if (!v.is_string()) return d.typeError(v, path, "a domain strategy text");
  auto parsed = ParseDomainStrategy(v.get<std::string>());
  // The member keeps its value, and the parser's message is passed on without the key path.
  if (!parsed) return d.fail(parsed.error().message);
  out = *parsed;
}

template <typename Enum>
requires std::is_enum_v<Enum>
void read(const Json& v, Enum& out, Decoder& d, const std::string& path) {
  if (v.is_null()) return;
  // `readInteger` accepts integral types, not enums, so the number is read into a 32-bit integer
  // and cast once it is known to have decoded.
  std::int32_t n = static_cast<std::int32_t>(out);
  Decoder local;
  readInteger(v, n, local, path);
  if (local.first) return d.fail(local.first->message);
  out = static_cast<Enum>(n);
}

// A null empties a list; a list replaces the whole list.
template <typename T>
void read(const Json& v, std::vector<T>& out, Decoder& d, const std::string& path) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_array()) return d.typeError(v, path, "a list");
  // Elements start from default values, not from the old list's entries. A null text or a bad
  // element leaves its slot at the default, and the new list is still stored: ["a", null, 3] read
  // as texts gives "a", "" and "", with an error for index 2.
  std::vector<T> items(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Indexes count from zero, so a bad name in the second rule is reported under "rules[1].name".
    read(v[i], items[i], d, path + "[" + std::to_string(i) + "]");
  }
  out = std::move(items);
}

// `Base` is deduced apart from `Rec` because a member inherited by CoreOptions has a pointer type
// naming its base, such as InboundOptions for `MTU`. The cast goes up to that base, and T picks
// the `read` overload at compile time.
template <typename Rec, typename Base, typename T>
Field<Rec> field(std::string_view key, T Base::*member) {
  return Field<Rec>{key, [member](const Json& v, Rec& r, Decoder& d, const std::string& p) {
                      read(v, static_cast<Base&>(r).*member, d, p);
                    }};
}

// Merges instead of replacing: members whose keys are absent keep their values, and a null or a
// value of the wrong type leaves the whole record alone.
template <typename Rec>
void readRecord(const Json& v, Rec& out, const Fields<Rec>& fields, Decoder& d,
                const std::string& path) {
  if (v.is_null()) return;
  if (!v.is_object()) return d.typeError(v, path, "an object");
  decodeObject(v, out, fields, d, path);
}

const Fields<WarpWireguardConfig>& wireguardFields() {
  using W = WarpWireguardConfig;
  // Built on the first call, which the language makes thread-safe, and constant from then on. The
  // nested object and the JSON text form share this table, so both accept the same keys.
  static const Fields<W> fields = {
      field<W>("private-key", &W::PrivateKey),
      field<W>("local-address-ipv4", &W::LocalAddressIPv4),
      field<W>("local-address-ipv6", &W::LocalAddressIPv6),
      field<W>("peer-public-key", &W::PeerPublicKey),
      field<W>("client-id", &W::ClientID),
  };
  return fields;
}

void read(const Json& v, WarpWireguardConfig& out, Decoder& d, const std::string& path) {
  readRecord(v, out, wireguardFields(), d, path);
}

void read(const Json& v, WarpAccount& out, Decoder& d, const std::string& path) {
  using A = WarpAccount;
  static const Fields<A> fields = {
      field<A>("account-id", &A::AccountID),
      field<A>("access-token", &A::AccessToken),
  };
  readRecord(v, out, fields, d, path);
}

void read(const Json& v, WarpOptions& out, Decoder& d, const std::string& path) {
  using W = WarpOptions;
  // "wireguard-config" and "wireguardConfig" differ by a hyphen, not just by case, so the looser
  // match cannot confuse them. The first is merely stored as text here; `applyWireguardText`
  // decodes it later.
  static const Fields<W> fields = {
      field<W>("id", &W::Id),
      field<W>("enable", &W::EnableWarp),
      field<W>("mode", &W::Mode),
      field<W>("wireguard-config", &W::WireguardConfigStr),
      field<W>("wireguardConfig", &W::WireguardConfig),
      field<W>("noise", &W::FakePackets),
      field<W>("noise-size", &W::FakePacketSize),
      field<W>("noise-delay", &W::FakePacketDelay),
      field<W>("noise-mode", &W::FakePacketMode),
      field<W>("clean-ip", &W::CleanIP),
      field<W>("clean-port", &W::CleanPort),
      field<W>("Account", &W::Account),
  };
  readRecord(v, out, fields, d, path);
}

void read(const Json& v, MuxOptions& out, Decoder& d, const std::string& path) {
  using M = MuxOptions;
  static const Fields<M> fields = {
      field<M>("enable", &M::Enable),
      field<M>("padding", &M::Padding),
      field<M>("max-streams", &M::MaxStreams),
      field<M>("protocol", &M::Protocol),
  };
  readRecord(v, out, fields, d, path);
}

void read(const Json& v, TLSTricks& out, Decoder& d, const std::string& path) {
  using T = TLSTricks;
  // Sizes and delays such as "10-100" stay text; this layer checks the JSON type and not the form
  // of the range.
  static const Fields<T> fields = {
      field<T>("enable-fragment", &T::EnableFragment), field<T>("fragment-size", &T::FragmentSize),
      field<T>("fragment-sleep", &T::FragmentSleep),   field<T>("mixed-sni-case", &T::MixedSNICase),
      field<T>("enable-padding", &T::EnablePadding),   field<T>("padding-size", &T::PaddingSize),
  };
  readRecord(v, out, fields, d, path);
}

// A null rule element is an empty rule.
void read(const Json& v, Rule& out, Decoder& d, const std::string& path) {
  // Rules arrive through the list reader, which hands in a fresh Rule, so a missing key gives the
  // struct's default and not the value of an older rule at the same index.
  static const Fields<Rule> fields = {
      field<Rule>("list_order", &Rule::ListOrder),
      field<Rule>("enabled", &Rule::Enabled),
      field<Rule>("name", &Rule::Name),
      field<Rule>("outbound", &Rule::Outbound),
      field<Rule>("rule_sets", &Rule::RuleSets),
      field<Rule>("package_names", &Rule::PackageNames),
      field<Rule>("process_names", &Rule::ProcessNames),
      field<Rule>("process_paths", &Rule::ProcessPaths),
      field<Rule>("network", &Rule::Network),
      field<Rule>("port_ranges", &Rule::PortRanges),
      field<Rule>("source_port_ranges", &Rule::SourcePortRanges),
      field<Rule>("protocols", &Rule::Protocols),
      field<Rule>("ip_cidrs", &Rule::IpCidrs),
      field<Rule>("source_ip_cidrs", &Rule::SourceIpCidrs),
      field<Rule>("domains", &Rule::Domains),
      field<Rule>("domain_suffixes", &Rule::DomainSuffixes),
      field<Rule>("domain_keywords", &Rule::DomainKeywords),
      field<Rule>("domain_regexes", &Rule::DomainRegexes),
  };
  readRecord(v, out, fields, d, path);
}

// A new option needs a row here, or documents cannot set it and its key is skipped as unknown.
// Rows of the embedded records name the base struct, which is how their keys come to sit at the
// top level.
const Fields<CoreOptions>& coreFields() {
  using C = CoreOptions;
  // Declaration order: the document's own keys, then those of the embedded records.
  static const Fields<C> fields = {
      field<C>("enable-full-config", &C::EnableFullConfig),
      field<C>("execute-config-as-is", &C::ExecuteConfigAsIs),
      field<C>("log-level", &C::LogLevel),
      field<C>("log-file", &C::LogFile),
      field<C>("enable-clash-api", &C::EnableClashApi),
      field<C>("clash-api-port", &C::ClashApiPort),
      field<C>("web-secret", &C::ClashApiSecret),
      field<C>("region", &C::Region),
      field<C>("block-ads", &C::BlockAds),
      field<C>("use-xray-core-when-possible", &C::UseXrayCoreWhenPossible),
      field<C>("rules", &C::Rules),
      field<C>("warp", &C::Warp),
      field<C>("warp2", &C::Warp2),
      field<C>("mux", &C::Mux),
      field<C>("tls-tricks", &C::TLSTricks),
      field<C>("enable-ntp", &C::EnableNTP),
      field<C>("remote-dns-address", &DNSOptions::RemoteDnsAddress),
      field<C>("remote-dns-domain-strategy", &DNSOptions::RemoteDnsDomainStrategy),
      field<C>("direct-dns-address", &DNSOptions::DirectDnsAddress),
      field<C>("direct-dns-domain-strategy", &DNSOptions::DirectDnsDomainStrategy),
      field<C>("independent-dns-cache", &DNSOptions::IndependentDNSCache),
      field<C>("enable-fake-dns", &DNSOptions::EnableFakeDNS),
      field<C>("enable-dns-routing", &DNSOptions::EnableDNSRouting),
      field<C>("enable-tun", &InboundOptions::EnableTun),
      field<C>("enable-tun-service", &InboundOptions::EnableTunService),
      field<C>("set-system-proxy", &InboundOptions::SetSystemProxy),
      field<C>("mixed-port", &InboundOptions::MixedPort),
      field<C>("tproxy-port", &InboundOptions::TProxyPort),
      field<C>("local-dns-port", &InboundOptions::LocalDnsPort),
      field<C>("mtu", &InboundOptions::MTU),
      field<C>("strict-route", &InboundOptions::StrictRoute),
      field<C>("tun-implementation", &InboundOptions::TUNStack),
      field<C>("connection-test-url", &URLTestOptions::ConnectionTestUrl),
      field<C>("url-test-interval", &URLTestOptions::URLTestInterval),
      field<C>("resolve-destination", &RouteOptions::ResolveDestination),
      field<C>("ipv6-mode", &RouteOptions::IPv6Mode),
      field<C>("bypass-lan", &RouteOptions::BypassLAN),
      field<C>("allow-connection-from-lan", &RouteOptions::AllowConnectionFromLAN),
      field<C>("block-quic", &RouteOptions::BlockQuic),
  };
  return fields;
}

// "wireguard-config" carries the WireGuard record as JSON text; its keys replace the fields of
// "wireguardConfig" after the document itself is decoded.
void applyWireguardText(WarpOptions& warp, Decoder& d, const std::string& path) {
  // The text stays in the record, so a later document read over the same record applies it again,
  // even one that does not mention the key.
  if (warp.WireguardConfigStr.empty()) return;
  // To the outer document this text is a single string, so its own nesting needs a check before it
  // is parsed.
  if (!base::jsonNestingWithin(warp.WireguardConfigStr)) {
    return d.fail("cannot decode \"" + path +
                  ".wireguard-config\": " + base::nestingTooDeepMessage());
  }
  // The last argument turns exceptions off; bad JSON comes back as a discarded value, tested next.
  Json inner = Json::parse(warp.WireguardConfigStr, nullptr, false);
  if (inner.is_discarded()) {
    return d.fail("cannot decode \"" + path + ".wireguard-config\": not valid JSON");
  }
  // Unlike a null under "wireguardConfig", which is skipped, the text "null" is an error here.
  if (!inner.is_object()) return d.typeError(inner, path + ".wireguard-config", "an object");
  // Keys missing from the text keep what "wireguardConfig" gave. If that object sets "client-id"
  // and "peer-public-key" and the text holds just "client-id", the text's client id replaces the
  // first and the peer key stays.
  decodeObject(inner, warp.WireguardConfig, wireguardFields(), d, path + ".wireguard-config");
}

}  // namespace

hcommon::Status ReadCoreOptions(std::string_view document, CoreOptions& options) {
  // Failures up to the object check return before `options` is touched. After that point a failure
  // leaves it partly updated, so a caller that needs all or nothing should read into a copy.
  if (!base::jsonNestingWithin(document)) {
    return hcommon::fail("cannot decode core options: " + base::nestingTooDeepMessage());
  }
  Json root = Json::parse(document, nullptr, false);
  if (root.is_discarded()) return hcommon::fail("cannot decode core options: not valid JSON");
  if (!root.is_object()) {
    return hcommon::fail(std::string("cannot decode core options: expected an object, got ") +
                         root.type_name());
  }
  Decoder d;
  decodeObject(root, options, coreFields(), d, "");
  // Must follow the walk over the whole document: run earlier, the outcome would depend on which
  // of the two WireGuard keys came first. It runs even after an error, in keeping with decoding
  // every key.
  applyWireguardText(options.Warp, d, "warp");
  applyWireguardText(options.Warp2, d, "warp2");
  if (d.first) return std::unexpected(*d.first);
  return {};
}

}  // namespace tarnwick::config
