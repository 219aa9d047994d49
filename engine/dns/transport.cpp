#include "engine/exec/coro_warnings.h"
#include "engine/dns/transport.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "engine/dns/channel.h"
#include "engine/dns/transport_support.h"

namespace engine::dns {

namespace asio = boost::asio;
using adapter::Task;

namespace {

// Queries share a few sockets (ChannelPool); a truncated answer is asked again over TCP.
class UdpTransport final : public Transport {
 public:
  explicit UdpTransport(std::shared_ptr<const RemoteServer> s)
      : udp_(s, ChannelPool::Kind::kDatagram,
             {.channels = 4, .inFlight = 256, .usesPerChannel = 1024}),
        tcp_(s, ChannelPool::Kind::kStream, {.channels = 1, .inFlight = 64}) {}
  Task<Message> exchange(const Message& q) override {
    Message m = co_await udp_.exchange(q);
    if (!m.truncated) co_return m;
    try {
      co_return co_await tcp_.exchange(q);
    } catch (const std::exception&) {
      co_return m;  // no answer over TCP: the truncated one tells the client to try itself
    }
  }
  bool start(std::unique_ptr<PendingQuery>& q, const asio::any_io_executor& ex) override {
    udp_.start(std::move(q), ex, &tcp_);
    return true;
  }
  void close() noexcept override {
    udp_.close();
    tcp_.close();
  }

 private:
  ChannelPool udp_, tcp_;
};

// DNS over TCP, and over TLS when `tls` is set: length-prefixed messages (RFC 1035 4.2.2),
// pipelined on kept-open connections.
class StreamTransport final : public Transport {
 public:
  StreamTransport(std::shared_ptr<const RemoteServer> s, TlsClientPtr tls)
      : pool_(s, ChannelPool::Kind::kStream, {.channels = 2, .inFlight = 64},
              secureWith(*s, std::move(tls))) {}
  Task<Message> exchange(const Message& q) override { co_return co_await pool_.exchange(q); }
  bool start(std::unique_ptr<PendingQuery>& q, const asio::any_io_executor& ex) override {
    pool_.start(std::move(q), ex);
    return true;
  }
  void close() noexcept override { pool_.close(); }

 private:
  static ChannelPool::Secure secureWith(const RemoteServer& s, TlsClientPtr tls) {
    if (!tls) return nullptr;
    return [tls, host = hostText(s)](adapter::StreamPtr st) -> Task<adapter::StreamPtr> {
      co_return (co_await tls->connect(std::move(st), host)).stream;
    };
  }
  ChannelPool pool_;
};

class RcodeTransport final : public Transport {
 public:
  explicit RcodeTransport(uint8_t code) : code_(code) {}
  Task<Message> exchange(const Message& q) override { co_return makeReply(q, code_); }

 private:
  uint8_t code_;
};

class LocalTransport final : public Transport {
 public:
  explicit LocalTransport(adapter::DnsResolver* r) : r_(r) {}
  Task<Message> exchange(const Message& q) override {
    if (q.questions.empty()) co_return makeReply(q, rcode::kFormErr);
    const auto& qu = q.questions.front();
    if (qu.type != rr::kA && qu.type != rr::kAaaa) co_return makeReply(q, rcode::kNotImp);
    Message reply = makeReply(q);
    try {
      auto addrs =
          co_await r_->lookup(qu.name, qu.type == rr::kA ? adapter::DomainStrategy::kIpv4Only
                                                         : adapter::DomainStrategy::kIpv6Only);
      for (const auto& a : addrs) reply.answers.push_back(Record::fromAddress(qu.name, a, 60));
    } catch (const boost::system::system_error&) {
      reply.rcode = rcode::kNxDomain;
    }
    co_return reply;
  }

 private:
  adapter::DnsResolver* r_;
};

class HostsTransport final : public Transport {
 public:
  explicit HostsTransport(std::multimap<std::string, asio::ip::address> table)
      : table_(std::move(table)) {}
  Task<Message> exchange(const Message& q) override {
    if (q.questions.empty()) co_return makeReply(q, rcode::kFormErr);
    const auto& qu = q.questions.front();
    std::string name = canonicalName(qu.name);
    auto [lo, hi] = table_.equal_range(name);
    if (lo == hi) co_return makeReply(q, rcode::kNxDomain);
    Message reply = makeReply(q);
    for (auto it = lo; it != hi; ++it)
      if ((qu.type == rr::kA && it->second.is_v4()) || (qu.type == rr::kAaaa && it->second.is_v6()))
        reply.answers.push_back(Record::fromAddress(qu.name, it->second, 600));
    co_return reply;
  }

 private:
  std::multimap<std::string, asio::ip::address> table_;
};

}  // namespace

std::runtime_error currentServerError(const RemoteServer& s, bool timedOut) {
  if (timedOut) return serverError(s, "timed out");
  try {
    throw;
  } catch (const boost::system::system_error& e) {
    return serverError(s, e.code().message());
  } catch (const std::exception& e) {
    if (std::string_view(e.what()).starts_with("dns server")) return std::runtime_error(e.what());
    return serverError(s, e.what());
  }
}

std::string hostText(const RemoteServer& s) {
  return s.address.domain.empty() ? s.address.addr.to_string() : s.address.domain;
}

Message checkAnswer(const RemoteServer& s, const Message& q, std::string_view wire) {
  auto m = parseMessage(wire);
  if (!m) throw serverError(s, "malformed answer: " + m.error());
  if (!m->response || m->id != q.id) throw serverError(s, "answer does not match the query");
  return std::move(*m);
}

TransportPtr makeUdpTransport(RemoteServer s) {
  return std::make_shared<UdpTransport>(std::make_shared<const RemoteServer>(std::move(s)));
}
TransportPtr makeTcpTransport(RemoteServer s) {
  return std::make_shared<StreamTransport>(std::make_shared<const RemoteServer>(std::move(s)),
                                           nullptr);
}
TransportPtr makeTlsTransport(RemoteServer s, TlsClientPtr tls) {
  return std::make_shared<StreamTransport>(std::make_shared<const RemoteServer>(std::move(s)),
                                           std::move(tls));
}
TransportPtr makeRcodeTransport(uint8_t code) { return std::make_shared<RcodeTransport>(code); }
TransportPtr makeLocalTransport(adapter::DnsResolver* r) {
  return std::make_shared<LocalTransport>(r);
}

TransportPtr makeHostsTransport(const std::vector<std::string>& paths,
                                const std::map<std::string, std::vector<std::string>>& predefined) {
  std::multimap<std::string, asio::ip::address> table;
  for (const auto& [name, addrs] : predefined)
    for (const auto& a : addrs) {
      boost::system::error_code ec;
      auto ip = asio::ip::make_address(a, ec);
      if (ec) throw std::runtime_error("hosts: invalid address " + a + " for " + name);
      table.emplace(canonicalName(name), ip);
    }
  std::vector<std::string> files = paths;
  if (files.empty() && predefined.empty()) files.push_back("/etc/hosts");
  for (const auto& path : files) {
    std::ifstream f(path);
    if (!f) throw std::runtime_error("hosts: cannot read " + path);
    std::string line;
    while (std::getline(f, line)) {
      if (auto h = line.find('#'); h != std::string::npos) line.resize(h);
      std::istringstream in(line);
      std::string addr, name;
      if (!(in >> addr)) continue;
      boost::system::error_code ec;
      auto ip = asio::ip::make_address(addr, ec);
      if (ec) continue;
      while (in >> name) table.emplace(canonicalName(name), ip);
    }
  }
  return std::make_shared<HostsTransport>(std::move(table));
}

}  // namespace engine::dns
