#include "engine/adapter/coro_warnings.h"
#include "engine/dns/transport.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "engine/adapter/async.h"
#include "engine/dns/buffered_reader.h"

namespace engine::dns {

namespace asio = boost::asio;
using adapter::Task;

namespace {

std::runtime_error serverError(const RemoteServer& s, const std::string& what) {
  return std::runtime_error("dns server " + s.tag + " (" + s.address.toString() + "): " + what);
}

Task<adapter::Socksaddr> target(const RemoteServer& s) {
  if (!s.address.isDomain() || !s.resolve) co_return s.address;
  auto addrs = co_await s.resolve(s.address.domain);
  if (addrs.empty()) throw serverError(s, "its host name has no address");
  adapter::Socksaddr a = s.address;
  a.addr = addrs.front();
  co_return a;
}

Message checkAnswer(const RemoteServer& s, const Message& q, std::string_view wire) {
  auto m = parseMessage(wire);
  if (!m) throw serverError(s, "malformed answer: " + m.error());
  if (!m->response || m->id != q.id) throw serverError(s, "answer does not match the query");
  return std::move(*m);
}

class UdpTransport final : public Transport {
 public:
  explicit UdpTransport(RemoteServer s) : s_(std::move(s)) {}
  Task<Message> exchange(const Message& q) override {
    auto to = co_await target(s_);
    adapter::Metadata md;
    md.network = adapter::Network::kUdp;
    md.destination = to;
    auto conn = co_await s_.dialer->listenPacket(to, md);
    auto* raw = conn.get();
    adapter::Deadline deadline(co_await asio::this_coro::executor, s_.timeout, [raw] { raw->close(); });
    std::string wire = serializeMessage(q);
    std::string buf(65535, '\0');
    try {
      co_await conn->writeTo(asio::buffer(wire), to);
      while (true) {
        adapter::Socksaddr from;
        std::size_t n = co_await conn->readFrom(asio::buffer(buf), from);
        auto m = parseMessage(std::string_view(buf.data(), n));
        if (!m || !m->response || m->id != q.id) continue;  // stray or spoofed datagram
        conn->close();
        co_return std::move(*m);
      }
    } catch (const boost::system::system_error& e) {
      if (deadline.expired()) throw serverError(s_, "timed out");
      throw serverError(s_, e.code().message());
    }
  }

 private:
  RemoteServer s_;
};

// Reads exactly `n` bytes from `st` into `out`.
Task<void> readFull(adapter::Stream& st, char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    std::size_t k = co_await st.readSome(asio::buffer(out + got, n - got));
    if (k == 0) throw std::runtime_error("connection closed before the answer");
    got += k;
  }
}

class StreamTransport final : public Transport {
 public:
  StreamTransport(RemoteServer s, std::optional<TlsClientOptions> tls)
      : s_(std::move(s)), tls_(std::move(tls)) {}
  Task<Message> exchange(const Message& q) override {
    auto to = co_await target(s_);
    adapter::Metadata md;
    md.destination = to;
    adapter::Stream* current = nullptr;
    adapter::Deadline deadline(co_await asio::this_coro::executor, s_.timeout,
                               [&current] { if (current) current->close(); });
    try {
      auto st = co_await s_.dialer->dialTcp(to, md);
      current = st.get();
      if (tls_) {
        st = co_await tlsHandshake(std::move(st), *tls_);
        current = st.get();
      }
      // Length-prefixed messages (RFC 1035 section 4.2.2).
      std::string wire = serializeMessage(q);
      std::string framed;
      framed += static_cast<char>(wire.size() >> 8);
      framed += static_cast<char>(wire.size() & 0xFF);
      framed += wire;
      co_await st->writeAll(asio::buffer(framed));
      char len[2];
      co_await readFull(*st, len, 2);
      std::string body((uint8_t(len[0]) << 8) | uint8_t(len[1]), '\0');
      co_await readFull(*st, body.data(), body.size());
      Message m = checkAnswer(s_, q, body);
      current = nullptr;
      st->close();
      co_return m;
    } catch (const boost::system::system_error& e) {
      if (deadline.expired()) throw serverError(s_, "timed out");
      throw serverError(s_, e.code().message());
    } catch (const std::runtime_error& e) {
      if (deadline.expired()) throw serverError(s_, "timed out");
      if (std::string_view(e.what()).starts_with("dns server")) throw;
      throw serverError(s_, e.what());
    }
  }

 private:
  RemoteServer s_;
  std::optional<TlsClientOptions> tls_;
};

class HttpsTransport final : public Transport {
 public:
  HttpsTransport(RemoteServer s, std::optional<TlsClientOptions> tls, std::string path,
                 std::map<std::string, std::string> headers)
      : s_(std::move(s)), tls_(std::move(tls)), path_(path.empty() ? "/dns-query" : path),
        headers_(std::move(headers)) {}

  Task<Message> exchange(const Message& q0) override {
    // DNS over HTTPS uses id 0 so answers cache well; the caller's id is put back.
    Message q = q0;
    q.id = 0;
    auto to = co_await target(s_);
    adapter::Metadata md;
    md.destination = to;
    adapter::Stream* current = nullptr;
    adapter::Deadline deadline(co_await asio::this_coro::executor, s_.timeout,
                               [&current] { if (current) current->close(); });
    try {
      auto st = co_await s_.dialer->dialTcp(to, md);
      current = st.get();
      if (tls_) {
        st = co_await tlsHandshake(std::move(st), *tls_);
        current = st.get();
      }
      std::string body = serializeMessage(q);
      std::string host = s_.address.domain.empty() ? s_.address.toString() : s_.address.domain;
      std::ostringstream req;
      req << "POST " << path_ << " HTTP/1.1\r\nHost: " << host
          << "\r\nContent-Type: application/dns-message\r\nAccept: application/dns-message\r\n"
          << "Content-Length: " << body.size() << "\r\nConnection: close\r\n";
      for (const auto& [k, v] : headers_)
        if (k.find_first_of("\r\n:") == std::string::npos && v.find_first_of("\r\n") == std::string::npos)
          req << k << ": " << v << "\r\n";
      req << "\r\n" << body;
      std::string text = req.str();
      co_await st->writeAll(asio::buffer(text));
      BufferedReader reader(*st);
      std::string head = co_await reader.readUntil("\r\n\r\n", 16384);
      if (!head.starts_with("HTTP/1.")) throw std::runtime_error("not an HTTP answer");
      int status = std::atoi(head.c_str() + 9);
      if (status != 200) throw std::runtime_error("HTTP status " + std::to_string(status));
      std::string lower = head;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string answer;
      if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos) {
        long len = std::atol(lower.c_str() + p + 17);
        if (len < 0 || len > 65535) throw std::runtime_error("bad answer length");
        answer.resize(static_cast<std::size_t>(len));
        co_await reader.readExact(answer.data(), answer.size());
      } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
        while (true) {
          std::string line = co_await reader.readUntil("\r\n", 64);
          long n = std::strtol(line.c_str(), nullptr, 16);
          if (n < 0 || answer.size() + n > 65535) throw std::runtime_error("bad chunk");
          std::string chunk(static_cast<std::size_t>(n) + 2, '\0');
          co_await reader.readExact(chunk.data(), chunk.size());
          if (n == 0) break;
          answer.append(chunk, 0, static_cast<std::size_t>(n));
        }
      } else {
        answer = reader.takeBuffered();
        char buf[4096];
        while (answer.size() <= 65535) {
          std::size_t n = co_await st->readSome(asio::buffer(buf));
          if (n == 0) break;
          answer.append(buf, n);
        }
      }
      current = nullptr;
      st->close();
      Message m = checkAnswer(s_, q, answer);
      m.id = q0.id;
      co_return m;
    } catch (const boost::system::system_error& e) {
      if (deadline.expired()) throw serverError(s_, "timed out");
      throw serverError(s_, e.code().message());
    } catch (const std::runtime_error& e) {
      if (deadline.expired()) throw serverError(s_, "timed out");
      if (std::string_view(e.what()).starts_with("dns server")) throw;
      throw serverError(s_, e.what());
    }
  }

 private:
  RemoteServer s_;
  std::optional<TlsClientOptions> tls_;
  std::string path_;
  std::map<std::string, std::string> headers_;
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
      auto addrs = co_await r_->lookup(qu.name, qu.type == rr::kA ? adapter::DomainStrategy::kIpv4Only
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

TransportPtr makeUdpTransport(RemoteServer s) { return std::make_shared<UdpTransport>(std::move(s)); }
TransportPtr makeTcpTransport(RemoteServer s) {
  return std::make_shared<StreamTransport>(std::move(s), std::nullopt);
}
TransportPtr makeTlsTransport(RemoteServer s, TlsClientOptions tls) {
  return std::make_shared<StreamTransport>(std::move(s), std::move(tls));
}
TransportPtr makeHttpsTransport(RemoteServer s, TlsClientOptions tls, std::string path,
                                std::map<std::string, std::string> headers) {
  return std::make_shared<HttpsTransport>(std::move(s), std::move(tls), std::move(path),
                                          std::move(headers));
}
TransportPtr makeHttpTransport(RemoteServer s, std::string path,
                               std::map<std::string, std::string> headers) {
  return std::make_shared<HttpsTransport>(std::move(s), std::nullopt, std::move(path),
                                          std::move(headers));
}
TransportPtr makeRcodeTransport(uint8_t code) { return std::make_shared<RcodeTransport>(code); }
TransportPtr makeLocalTransport(adapter::DnsResolver* r) { return std::make_shared<LocalTransport>(r); }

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
