#include "engine/adapter/coro_warnings.h"
#include "engine/dns/dns_router.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <stdexcept>

#include "engine/adapter/stream_reader.h"
#include "engine/option/dns_address.h"
#include "engine/transport/tls/tls_config.h"

namespace engine::dns {

namespace asio = boost::asio;
using adapter::DomainStrategy;
using adapter::Task;
using nlohmann::json;

namespace {

std::string str(const json& e, const char* k) {
  return e.contains(k) && e[k].is_string() ? e[k].get<std::string>() : std::string();
}

// "domain_resolver" is a tag or {"server": tag, "strategy": ...}; the address form has
// "address_resolver".
std::pair<std::string, DomainStrategy> resolverOf(const json& e) {
  if (e.contains("domain_resolver")) {
    const auto& d = e["domain_resolver"];
    if (d.is_string()) return {d.get<std::string>(), DomainStrategy::kAsIs};
    if (d.is_object()) return {str(d, "server"), route::parseDomainStrategy(str(d, "strategy"))};
  }
  return {str(e, "address_resolver"), route::parseDomainStrategy(str(e, "address_strategy"))};
}

std::map<std::string, std::string> headersOf(const json& e) {
  std::map<std::string, std::string> h;
  if (e.contains("headers") && e["headers"].is_object())
    for (const auto& [k, v] : e["headers"].items())
      h[k] = v.is_string() ? v.get<std::string>() : v.is_array() && !v.empty() ? v[0].get<std::string>() : "";
  return h;
}

// The TLS client of an encrypted server, from its "tls" object (the address form has none).
// `alpn` is offered when the object names no protocols.
TlsConfigPtr tlsOf(const json& e, const std::string& path, std::vector<std::string> alpn) {
  json tls = e.contains("tls") && e["tls"].is_object() ? e["tls"] : json::object();
  if (!tls.contains("alpn") && !alpn.empty()) tls["alpn"] = alpn;
  try {
    return transport::tlsClientConfig(tls);
  } catch (const std::exception& x) {
    throw std::runtime_error(path + "." + x.what());
  }
}

// "client_subnet" of the section or of a server entry.
std::optional<ClientSubnet> subnetOf(const json& e, const std::string& path) {
  std::string text = str(e, "client_subnet");
  if (text.empty()) return std::nullopt;
  auto s = ClientSubnet::parse(text);
  if (!s) throw std::runtime_error(path + ".client_subnet: not an IP address or prefix: " + text);
  return s;
}

bool wantsV4(DomainStrategy s) { return s != DomainStrategy::kIpv6Only; }
bool wantsV6(DomainStrategy s) { return s != DomainStrategy::kIpv4Only; }

}  // namespace

DnsRouter::DnsRouter(const json& dns, DnsRouterDeps deps) : deps_(std::move(deps)) {
  json d = dns.is_object() ? dns : json::object();
  final_ = str(d, "final");
  strategy_ = route::parseDomainStrategy(str(d, "strategy"));
  disableCache_ = d.value("disable_cache", false);
  disableExpire_ = d.value("disable_expire", false);
  independentCache_ = d.value("independent_cache", false);
  cache_ = std::make_unique<Cache>(d.value("cache_capacity", 1024u), deps_.clock);
  clientSubnet_ = subnetOf(d, "dns");
  if (d.value("reverse_mapping", false))
    reverse_ = std::make_unique<ReverseMapping>(d.value("cache_capacity", 1024u), deps_.clock);
  if (d.contains("fakeip") && d["fakeip"].is_object()) {
    legacyFakeIp4_ = str(d["fakeip"], "inet4_range");
    legacyFakeIp6_ = str(d["fakeip"], "inet6_range");
  }
  if (d.contains("servers") && d["servers"].is_array())
    for (std::size_t i = 0; i < d["servers"].size(); ++i) addServer(d["servers"][i], i);
  if (servers_.empty()) {
    if (!deps_.system) throw std::runtime_error("dns: no servers and no system resolver");
    servers_.push_back(
        {"local", "local", makeLocalTransport(deps_.system), nullptr, DomainStrategy::kAsIs, {}});
  }
  if (!final_.empty() && !server(final_)) throw std::runtime_error("dns.final: unknown server " + final_);
  if (d.contains("rules") && d["rules"].is_array())
    for (std::size_t i = 0; i < d["rules"].size(); ++i) {
      std::string path = "dns.rules[" + std::to_string(i) + "]";
      auto r = DnsRule::parse(d["rules"][i], path);
      const auto& a = r->action();
      if (a.kind == DnsAction::kRoute && !server(a.server))
        throw std::runtime_error(path + ".server: unknown server " + a.server);
      rules_.push_back(std::move(r));
    }
}

void DnsRouter::addServer(const json& e, std::size_t index) {
  std::string path = "dns.servers[" + std::to_string(index) + "]";
  std::string tag = str(e, "tag");
  if (tag.empty()) tag = "dns-" + std::to_string(index);
  std::string type = str(e, "type");
  Server s;
  s.tag = tag;
  s.strategy = route::parseDomainStrategy(str(e, "strategy"));
  s.clientSubnet = subnetOf(e, path);
  std::string host;
  uint16_t port = 0;
  std::string dohPath;
  if (type.empty() || type == "legacy") {
    auto a = option::parseDnsAddress(str(e, "address"));
    if (!a) throw std::runtime_error(path + ".address: " + a.error());
    type = a->scheme;
    host = a->host;
    port = a->port;
    dohPath = a->path;
    if (type == "rcode") {
      auto code = rcodeFromName(host);
      if (!code) throw std::runtime_error(path + ".address: unknown answer code " + host);
      s.transport = makeRcodeTransport(*code);
    }
  } else {
    host = str(e, "server");
    port = e.contains("server_port") && e["server_port"].is_number_unsigned() ? e["server_port"].get<uint16_t>() : 0;
    dohPath = str(e, "path");
  }
  s.type = type;
  auto remote = [&](uint16_t defPort) {
    if (host.empty()) throw std::runtime_error(path + ".server: missing");
    RemoteServer r;
    r.tag = tag;
    r.address = adapter::Socksaddr::fromHostPort(host, port ? port : defPort);
    r.dialer = deps_.makeDialer(e);
    r.timeout = deps_.timeout;
    if (r.address.isDomain()) {
      auto [rtag, rstrategy] = resolverOf(e);
      std::optional<ClientSubnet> rsubnet;
      if (e.contains("domain_resolver") && e["domain_resolver"].is_object())
        rsubnet = subnetOf(e["domain_resolver"], path + ".domain_resolver");
      if (!rtag.empty()) r.resolve = resolverFor(rtag, rstrategy, rsubnet);
    }
    return r;
  };
  if (s.transport) {
  } else if (type == "udp") {
    s.transport = makeUdpTransport(remote(53));
  } else if (type == "tcp") {
    s.transport = makeTcpTransport(remote(53));
  } else if (type == "tls") {
    s.transport = makeTlsTransport(remote(853), tlsOf(e, path, {}));
  } else if (type == "https") {
    s.transport = makeHttpsTransport(remote(443), tlsOf(e, path, {"h2", "http/1.1"}), dohPath, headersOf(e));
  } else if (type == "quic" || type == "h3") {
    throw std::runtime_error(path + ": DNS server type " + type + " is not supported");
  } else if (type == "dhcp") {
    throw std::runtime_error(path + ": DNS server type dhcp is not supported on this platform");
  } else if (type == "local") {
    if (!deps_.system) throw std::runtime_error(path + ": no system resolver");
    s.transport = makeLocalTransport(deps_.system);
  } else if (type == "hosts") {
    std::vector<std::string> paths;
    if (e.contains("path")) {
      if (e["path"].is_string()) paths.push_back(e["path"].get<std::string>());
      else for (const auto& p : e["path"]) paths.push_back(p.get<std::string>());
    }
    std::map<std::string, std::vector<std::string>> pre;
    if (e.contains("predefined") && e["predefined"].is_object())
      for (const auto& [k, v] : e["predefined"].items()) {
        if (v.is_string()) pre[k].push_back(v.get<std::string>());
        else for (const auto& a : v) pre[k].push_back(a.get<std::string>());
      }
    s.transport = makeHostsTransport(paths, pre);
  } else if (type == "fakeip") {
    std::string r4 = str(e, "inet4_range"), r6 = str(e, "inet6_range");
    if (r4.empty() && r6.empty()) r4 = legacyFakeIp4_, r6 = legacyFakeIp6_;
    if (r4.empty() && r6.empty()) r4 = "198.18.0.0/15";
    try {
      s.fakeip = std::make_shared<FakeIpPool>(r4, r6);
    } catch (const std::exception& x) {
      throw std::runtime_error(path + ": " + x.what());
    }
  } else {
    throw std::runtime_error(path + ".type: unknown DNS server type " + type);
  }
  if (server(tag)) throw std::runtime_error(path + ".tag: duplicate server " + tag);
  servers_.push_back(std::move(s));
}

const DnsRouter::Server* DnsRouter::server(const std::string& tag) const {
  for (const auto& s : servers_)
    if (s.tag == tag) return &s;
  return nullptr;
}

std::vector<std::string> DnsRouter::serverTags() const {
  std::vector<std::string> out;
  for (const auto& s : servers_) out.push_back(s.tag);
  return out;
}

std::function<Task<std::vector<asio::ip::address>>(const std::string&)> DnsRouter::resolverFor(
    const std::string& tag, DomainStrategy strategy, std::optional<ClientSubnet> subnet) {
  return [this, tag, strategy, subnet](const std::string& host) -> Task<std::vector<asio::ip::address>> {
    const Server* s = server(tag);
    if (!s) throw std::runtime_error("dns: unknown domain resolver " + tag);
    std::vector<asio::ip::address> out;
    for (uint16_t t : {rr::kA, rr::kAaaa}) {
      if ((t == rr::kA && !wantsV4(strategy)) || (t == rr::kAaaa && !wantsV6(strategy))) continue;
      Message q = makeQuery(host, t);
      auto m = co_await ask(*s, q, false, std::nullopt, subnet);
      for (auto& a : m.addresses()) out.push_back(a);
    }
    co_return out;
  };
}

Task<Message> DnsRouter::ask(const Server& s, const Message& q0, bool disableCache,
                             std::optional<uint32_t> rewriteTtl,
                             std::optional<ClientSubnet> subnet) {
  const Question& qu = q0.questions.front();
  if (s.fakeip) {
    Message reply = makeReply(q0);
    if (qu.type == rr::kA || qu.type == rr::kAaaa) {
      if (auto a = s.fakeip->allocate(canonicalName(qu.name), qu.type == rr::kAaaa))
        reply.answers.push_back(Record::fromAddress(qu.name, *a, 1));
    }
    co_return reply;
  }
  if (!subnet) subnet = s.clientSubnet ? s.clientSubnet : clientSubnet_;
  const Message* sent = &q0;
  Message withSubnet;
  if (subnet) {
    withSubnet = q0;
    setClientSubnet(withSubnet, *subnet);
    sent = &withSubnet;
  }
  const Message& q = *sent;
  bool useCache = !disableCache && !disableCache_;
  // Answers for different client subnets differ, so the subnet is part of the key.
  std::string key = Cache::key((independentCache_ ? s.tag : std::string()) +
                                   (subnet ? "\t" + subnet->toString() : std::string()),
                               qu);
  if (useCache)
    if (auto hit = cache_->get(key, disableExpire_)) {
      hit->id = q.id;
      co_return *hit;
    }
  Message answer = co_await s.transport->exchange(q);
  if (subnet && std::none_of(q0.additional.begin(), q0.additional.end(),
                             [](const Record& r) { return r.type == rr::kOpt; }))
    // The client asked without EDNS: the OPT record the subnet brought is not for it.
    std::erase_if(answer.additional, [](const Record& r) { return r.type == rr::kOpt; });
  if (rewriteTtl)
    for (auto* sec : {&answer.answers, &answer.authority, &answer.additional})
      for (auto& r : *sec)
        if (r.type != rr::kOpt) r.ttl = *rewriteTtl;
  if (useCache && (answer.rcode == rcode::kNoError || answer.rcode == rcode::kNxDomain) &&
      !answer.truncated) {
    uint32_t ttl = answer.minTtl().value_or(answer.rcode == rcode::kNxDomain ? 30 : 0);
    if (ttl > 0) cache_->put(key, answer, ttl);
  }
  answer.id = q.id;
  co_return answer;
}

Task<std::optional<Message>> DnsRouter::exchange(Message query, QueryContext ctx) {
  if (query.questions.size() != 1 || query.response) co_return makeReply(query, rcode::kFormErr);
  if (deps_.clashMode) ctx.clashMode = deps_.clashMode();
  const Question& qu = query.questions.front();
  const Server* target = nullptr;
  DomainStrategy strategy = strategy_;
  bool disableCache = false;
  std::optional<uint32_t> rewriteTtl;
  std::optional<ClientSubnet> subnet;
  for (const auto& rule : rules_) {
    if (!rule->match(qu, ctx, deps_.ruleSets)) continue;
    const DnsAction& a = rule->action();
    if (a.strategy) strategy = *a.strategy;
    disableCache = disableCache || a.disableCache;
    if (a.rewriteTtl) rewriteTtl = a.rewriteTtl;
    if (a.clientSubnet) subnet = a.clientSubnet;
    if (a.kind == DnsAction::kRouteOptions) continue;
    if (a.kind == DnsAction::kReject) {
      if (a.drop) co_return std::nullopt;
      co_return makeReply(query, rcode::kRefused);
    }
    if (a.kind == DnsAction::kPredefined) {
      Message reply = makeReply(query, a.rcode);
      for (auto r : a.answer) {
        if (r.name == canonicalName(qu.name) || r.name.empty()) r.name = qu.name;
        if (r.type == qu.type || r.type == rr::kCname || qu.type == rr::kAny) reply.answers.push_back(r);
      }
      reply.authority = a.ns;
      reply.additional = a.extra;
      co_return reply;
    }
    target = server(a.server);
    if (ctx.internal && target && target->fakeip) {
      target = nullptr;
      continue;
    }
    if (target && target->strategy != DomainStrategy::kAsIs) strategy = target->strategy;
    break;
  }
  if (!target) target = final_.empty() ? &servers_.front() : server(final_);
  if (ctx.internal && target && target->fakeip) {
    target = nullptr;
    for (const auto& s : servers_)
      if (!s.fakeip) {
        target = &s;
        break;
      }
    if (!target) co_return makeReply(query, rcode::kServFail);
  }
  if ((qu.type == rr::kA && !wantsV4(strategy)) || (qu.type == rr::kAaaa && !wantsV6(strategy)))
    co_return makeReply(query);  // the strategy leaves this family out: an empty answer
  Message answer = co_await ask(*target, query, disableCache, rewriteTtl, subnet);
  if (reverse_ && !ctx.internal && !target->fakeip) reverse_->record(answer);
  co_return answer;
}

Task<std::optional<std::string>> DnsRouter::exchangeWire(std::string wire, QueryContext ctx) {
  auto q = parseMessage(wire);
  if (!q) {
    if (wire.size() < 12) co_return std::nullopt;
    Message bad;
    bad.id = static_cast<uint16_t>((uint8_t(wire[0]) << 8) | uint8_t(wire[1]));
    bad.response = true;
    bad.rcode = rcode::kFormErr;
    co_return serializeMessage(bad);
  }
  std::optional<Message> reply;
  try {
    reply = co_await exchange(*q, ctx);
  } catch (const std::exception&) {
    reply = makeReply(*q, rcode::kServFail);
  }
  if (!reply) co_return std::nullopt;
  try {
    co_return serializeMessage(*reply);
  } catch (const std::invalid_argument&) {
    co_return serializeMessage(makeReply(*q, rcode::kServFail));
  }
}

Task<std::vector<asio::ip::address>> DnsRouter::lookup(const std::string& domain,
                                                       DomainStrategy strategy) {
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(domain, ec);
  if (!ec) co_return std::vector<asio::ip::address>{literal};
  if (strategy == DomainStrategy::kAsIs) strategy = strategy_;
  std::vector<asio::ip::address> v4, v6;
  std::string failure;
  for (uint16_t t : {rr::kA, rr::kAaaa}) {
    if ((t == rr::kA && !wantsV4(strategy)) || (t == rr::kAaaa && !wantsV6(strategy))) continue;
    try {
      // Named arguments: g++ 12 mishandles temporaries passed to a coroutine inside co_await.
      Message q = makeQuery(domain, t);
      QueryContext internal;
      internal.internal = true;
      auto m = co_await exchange(q, internal);
      if (m)
        for (auto& a : m->addresses()) (a.is_v4() ? v4 : v6).push_back(a);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  std::vector<asio::ip::address> out;
  bool v6First = strategy == DomainStrategy::kPreferIpv6 || strategy == DomainStrategy::kIpv6Only;
  auto& first = v6First ? v6 : v4;
  auto& second = v6First ? v4 : v6;
  out.insert(out.end(), first.begin(), first.end());
  out.insert(out.end(), second.begin(), second.end());
  if (out.empty())
    throw boost::system::system_error(asio::error::host_not_found,
                                      "lookup " + domain + (failure.empty() ? "" : ": " + failure));
  co_return out;
}

Task<void> DnsRouter::serveStream(adapter::StreamPtr stream) {
  adapter::StreamReader reader(*stream);
  try {
    while (true) {
      uint16_t len = co_await reader.readU16();
      std::string q(len, '\0');
      co_await reader.readExact(q.data(), len);
      QueryContext none;
      auto reply = co_await exchangeWire(q, none);
      if (!reply) continue;
      std::string framed;
      framed += static_cast<char>(reply->size() >> 8);
      framed += static_cast<char>(reply->size() & 0xFF);
      framed += *reply;
      co_await stream->writeAll(asio::buffer(framed));
    }
  } catch (const std::exception&) {
    // The client closed the stream or sent a broken frame.
  }
  stream->close();
}

Task<void> DnsRouter::servePackets(adapter::PacketConnPtr conn) {
  std::shared_ptr<adapter::PacketConn> shared(std::move(conn));
  std::string buf(65535, '\0');
  try {
    while (true) {
      adapter::Socksaddr from;
      std::size_t n = co_await shared->readFrom(asio::buffer(buf), from);
      // Each query is answered on its own, so a slow upstream does not hold the others.
      asio::co_spawn(
          shared->executor(),
          [this, shared, from, q = buf.substr(0, n)]() -> Task<void> {
            try {
              QueryContext none;
      auto reply = co_await exchangeWire(q, none);
              if (reply) co_await shared->writeTo(asio::buffer(*reply), from);
            } catch (const std::exception&) {
            }
          },
          asio::detached);
    }
  } catch (const std::exception&) {
  }
  shared->close();
}

std::optional<std::string> DnsRouter::reverseDomain(const asio::ip::address& a) const {
  if (!reverse_) return std::nullopt;
  return reverse_->lookup(a);
}

std::optional<std::string> DnsRouter::fakeIpDomain(const asio::ip::address& a) const {
  for (const auto& s : servers_)
    if (s.fakeip)
      if (auto d = s.fakeip->lookup(a)) return d;
  return std::nullopt;
}

}  // namespace engine::dns
