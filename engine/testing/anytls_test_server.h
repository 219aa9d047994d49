// An anytls server for tests, written from the protocol's description apart from the engine's
// client, so the two check each other. It accepts TLS connections on loopback with the test's
// certificate and reads the authentication: SHA-256 of the password, a u16 padding length and
// that much padding; a wrong hash closes the connection. Then it runs the session's frames
// ([u8 command][u32 stream][u16 length][data]): the client's settings come first (a stream opened
// before them is a protocol error, answered with an alert); to settings of version 2 it answers
// with its own settings and, when their padding MD5 is not its scheme's, with its scheme. Each
// stream's first bytes are its destination in SOCKS form: a loopback TCP port it connects to
// (answering an acknowledgement, or one carrying the reason it could not), or UDP over TCP
// version 2 ("sp.v2.udp-over-tcp.arpa": a connect request, then [u16 length][payload]
// datagrams to and from a loopback UDP port). Bytes are relayed both ways; a destination's end
// ends the stream with its FIN; the client's FIN closes the destination. It also asks each
// session for a heartbeat and records what it sees, for the test's thread to read. Runs on the
// io_context it is given (the peers' thread); header-only.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace engine::testkit {

class AnyTlsTestServer {
 public:
  // The padding scheme of the protocol's description, sent to clients that name another one.
  static constexpr const char* kDefaultScheme =
      "stop=8\n0=30-30\n1=100-400\n2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
      "3=9-9,500-1000\n4=500-1000\n5=500-1000\n6=500-1000\n7=500-1000";

  struct Options {
    std::string password;
    std::string paddingScheme = kDefaultScheme;
    std::string alert;      // non-empty: every session is refused with this alert
    bool heartbeat = true;  // ask every session for a heartbeat after its settings
  };

  // What one authenticated session showed.
  struct SessionSeen {
    std::vector<std::size_t> reads;  // sizes of its first TLS reads, the authentication's too
    std::map<std::string, std::string> settings;
    bool paddingSent = false;    // the server's scheme went to the client
    bool heartAnswered = false;  // the client answered the heartbeat request
    bool ended = false;          // its connection ended
  };

  AnyTlsTestServer(boost::asio::io_context& io, const std::string& certPath,
                   const std::string& keyPath, Options options)
      : options_(std::move(options)),
        io_(io),
        ssl_(boost::asio::ssl::context::tls_server),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    ssl_.use_certificate_chain_file(certPath);
    ssl_.use_private_key_file(keyPath, boost::asio::ssl::context::pem);
    SHA256(reinterpret_cast<const unsigned char*>(options_.password.data()),
           options_.password.size(), passwordHash_);
    boost::asio::co_spawn(io_, accept(), boost::asio::detached);
  }
  AnyTlsTestServer(const AnyTlsTestServer&) = delete;
  AnyTlsTestServer& operator=(const AnyTlsTestServer&) = delete;

  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Authentications refused for a wrong password.
  int refused() const { return refused_; }
  // Streams whose FIN came from the client.
  int streamsFinished() const { return finished_; }
  // Frames the client sent against the protocol (a stream before the settings, a frame of an
  // unknown command, data in a frame that carries none).
  int protocolErrors() const { return protocolErrors_; }
  // The sessions so far, in the order they authenticated.
  std::vector<SessionSeen> sessions() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // For each stream the client opened, in order, the index of its session in sessions().
  std::vector<std::size_t> streamSessions() const {
    std::lock_guard lock(mu_);
    return streamSessions_;
  }

 private:
  using Tcp = boost::asio::ip::tcp;
  using Udp = boost::asio::ip::udp;
  using TlsSocket = boost::asio::ssl::stream<Tcp::socket>;
  template <class T>
  using Awaitable = boost::asio::awaitable<T>;
  using Bytes = std::vector<uint8_t>;

  enum : uint8_t {
    kWaste = 0,
    kSyn = 1,
    kPsh = 2,
    kFin = 3,
    kSettings = 4,
    kAlert = 5,
    kUpdatePadding = 6,
    kSynAck = 7,
    kHeartRequest = 8,
    kHeartResponse = 9,
    kServerSettings = 10,
  };

  struct Target {
    explicit Target(const boost::asio::any_io_executor& ex) : tcp(ex), udp(ex) {}
    std::string pending;  // the destination and what came before the connection
    bool opened = false;  // the destination was read
    bool udpOverTcp = false;
    bool udpStarted = false;  // the connect request was read
    bool connected = false;
    Tcp::socket tcp;
    Udp::socket udp;
    Udp::endpoint udpTarget;
    std::vector<std::string> queue;  // bytes for the destination, in order
    bool writing = false;
    void close() {
      boost::system::error_code ec;
      tcp.close(ec);
      udp.close(ec);
    }
  };

  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(TlsSocket s) : tls(std::move(s)) {}
    TlsSocket tls;
    std::size_t index = 0;
    bool settings = false;
    Bytes out;
    bool writing = false;
    bool dead = false;     // its connection failed
    bool alerted = false;  // refused: it closes once the alert is out
    std::map<uint32_t, std::shared_ptr<Target>> targets;
  };

  static void frame(Bytes& out, uint8_t cmd, uint32_t sid, const std::string& data = {}) {
    out.insert(out.end(), {cmd, uint8_t(sid >> 24), uint8_t(sid >> 16), uint8_t(sid >> 8),
                           uint8_t(sid), uint8_t(data.size() >> 8), uint8_t(data.size())});
    out.insert(out.end(), data.begin(), data.end());
  }

  // Queues frames for the session's writer, which runs while there is something to send.
  void send(const std::shared_ptr<Session>& s, uint8_t cmd, uint32_t sid,
            const std::string& data = {}) {
    if (s->dead) return;
    frame(s->out, cmd, sid, data);
    if (s->writing) return;
    s->writing = true;
    boost::asio::co_spawn(
        io_,
        [s]() -> Awaitable<void> {
          Bytes batch;
          boost::system::error_code ec;
          while (!s->out.empty() && !s->dead) {
            batch.swap(s->out);
            co_await boost::asio::async_write(
                s->tls, boost::asio::buffer(batch),
                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            if (ec) s->dead = true;
            batch.clear();
          }
          s->writing = false;
          // A refused session ends once its alert is out.
          if (s->alerted) s->tls.lowest_layer().close(ec);
        },
        boost::asio::detached);
  }

  Awaitable<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      Tcp::socket sock = co_await acceptor_.async_accept(
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      boost::asio::co_spawn(io_, serve(std::move(sock)), boost::asio::detached);
    }
  }

  Awaitable<void> serve(Tcp::socket sock) {
    auto s = std::make_shared<Session>(TlsSocket(std::move(sock), ssl_));
    boost::system::error_code ec;
    co_await s->tls.async_handshake(boost::asio::ssl::stream_base::server,
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
    std::string in;  // read and not yet parsed
    std::vector<std::size_t> reads;
    std::vector<char> buf(65536);
    auto readMore = [&]() -> Awaitable<bool> {
      std::size_t n = co_await s->tls.async_read_some(
          boost::asio::buffer(buf), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec || n == 0) co_return false;
      if (reads.size() < 16) reads.push_back(n);
      in.append(buf.data(), n);
      co_return true;
    };
    // The authentication.
    while (in.size() < 34)
      if (!co_await readMore()) co_return;
    if (std::memcmp(in.data(), passwordHash_, 32) != 0) {
      ++refused_;
      co_return;  // the connection closes
    }
    const std::size_t padding = uint8_t(in[32]) << 8 | uint8_t(in[33]);
    while (in.size() < 34 + padding)
      if (!co_await readMore()) co_return;
    in.erase(0, 34 + padding);
    {
      std::lock_guard lock(mu_);
      s->index = seen_.size();
      seen_.emplace_back();
    }
    // The session's frames.
    for (;;) {
      while (in.size() >= 7 && !s->alerted) {
        const uint8_t cmd = uint8_t(in[0]);
        const uint32_t sid = uint32_t(uint8_t(in[1])) << 24 | uint32_t(uint8_t(in[2])) << 16 |
                             uint32_t(uint8_t(in[3])) << 8 | uint8_t(in[4]);
        const std::size_t len = uint8_t(in[5]) << 8 | uint8_t(in[6]);
        if (in.size() < 7 + len) break;
        std::string data = in.substr(7, len);
        in.erase(0, 7 + len);
        handle(s, cmd, sid, data);
      }
      {
        std::lock_guard lock(mu_);
        seen_[s->index].reads = reads;
      }
      if (s->dead || s->alerted || !co_await readMore()) break;
    }
    if (!s->alerted) s->dead = true;  // else the writer sends the alert, then closes
    for (auto& [id, t] : s->targets) t->close();
    std::lock_guard lock(mu_);
    seen_[s->index].reads = reads;
    seen_[s->index].ended = true;
  }

  void handle(const std::shared_ptr<Session>& s, uint8_t cmd, uint32_t sid,
              const std::string& data) {
    switch (cmd) {
      case kSettings: {
        std::map<std::string, std::string> settings;
        std::size_t pos = 0;
        while (pos <= data.size()) {
          std::size_t end = data.find('\n', pos);
          std::string line = data.substr(pos, end == std::string::npos ? end : end - pos);
          if (auto eq = line.find('='); eq != std::string::npos)
            settings[line.substr(0, eq)] = line.substr(eq + 1);
          if (end == std::string::npos) break;
          pos = end + 1;
        }
        s->settings = true;
        if (!options_.alert.empty()) {
          send(s, kAlert, 0, options_.alert);
          s->alerted = true;
          return;
        }
        const bool v2 = settings.count("v") && std::stoi(settings["v"]) >= 2;
        if (v2) send(s, kServerSettings, 0, "v=2");
        const bool other = settings["padding-md5"] != md5Hex(options_.paddingScheme);
        if (other) send(s, kUpdatePadding, 0, options_.paddingScheme);
        if (options_.heartbeat) send(s, kHeartRequest, 0);
        std::lock_guard lock(mu_);
        seen_[s->index].settings = settings;
        seen_[s->index].paddingSent = other;
        return;
      }
      case kSyn: {
        if (!s->settings || !data.empty()) {
          ++protocolErrors_;
          send(s, kAlert, 0, "a stream before the settings");
          return;
        }
        auto t = std::make_shared<Target>(io_.get_executor());
        s->targets[sid] = t;
        std::lock_guard lock(mu_);
        streamSessions_.push_back(s->index);
        return;
      }
      case kPsh: {
        auto it = s->targets.find(sid);
        if (it == s->targets.end()) return;  // a stream that ended here
        toTarget(s, sid, it->second, data);
        return;
      }
      case kFin: {
        auto it = s->targets.find(sid);
        if (it != s->targets.end()) {
          it->second->close();
          s->targets.erase(it);
        }
        ++finished_;
        return;
      }
      case kHeartResponse: {
        std::lock_guard lock(mu_);
        seen_[s->index].heartAnswered = true;
        return;
      }
      case kHeartRequest:
        send(s, kHeartResponse, sid);
        return;
      case kWaste:
        return;
      default:
        ++protocolErrors_;
        return;
    }
  }

  void toTarget(const std::shared_ptr<Session>& s, uint32_t sid, const std::shared_ptr<Target>& t,
                const std::string& data) {
    if (!t->opened) {
      t->pending += data;
      // [type][address][port]: IPv4 (1) or a domain (3).
      const std::string& p = t->pending;
      if (p.empty()) return;
      std::size_t need = 0;
      std::string host;
      if (p[0] == 1) {
        need = 7;
        if (p.size() < need) return;
        host = std::to_string(uint8_t(p[1])) + "." + std::to_string(uint8_t(p[2])) + "." +
               std::to_string(uint8_t(p[3])) + "." + std::to_string(uint8_t(p[4]));
      } else if (p[0] == 3) {
        if (p.size() < 2) return;
        need = 2 + uint8_t(p[1]) + 2;
        if (p.size() < need) return;
        host = p.substr(2, uint8_t(p[1]));
      } else {
        ++protocolErrors_;
        return;
      }
      const uint16_t port = uint16_t(uint8_t(p[need - 2]) << 8 | uint8_t(p[need - 1]));
      std::string rest = p.substr(need);
      t->pending.clear();
      t->opened = true;
      if (host == "sp.v2.udp-over-tcp.arpa") {
        t->udpOverTcp = true;
        send(s, kSynAck, sid);
        udpFromClient(s, sid, t, rest);
        return;
      }
      boost::asio::co_spawn(io_, connectTcp(s, sid, t, host, port, rest), boost::asio::detached);
      return;
    }
    if (t->udpOverTcp) {
      udpFromClient(s, sid, t, data);
      return;
    }
    t->queue.push_back(data);
    if (t->connected) flushTarget(t);
  }

  Awaitable<void> connectTcp(std::shared_ptr<Session> s, uint32_t sid, std::shared_ptr<Target> t,
                             std::string host, uint16_t port, std::string first) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    if (!ec) {
      co_await t->tcp.async_connect({address, port},
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    if (ec) {
      send(s, kSynAck, sid, "cannot connect: " + ec.message());
      s->targets.erase(sid);
      co_return;
    }
    send(s, kSynAck, sid);
    t->connected = true;
    if (!first.empty()) t->queue.insert(t->queue.begin(), first);
    flushTarget(t);
    std::vector<char> buf(32768);
    for (;;) {
      std::size_t n = co_await t->tcp.async_read_some(
          boost::asio::buffer(buf), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec || n == 0) break;
      send(s, kPsh, sid, std::string(buf.data(), n));
    }
    if (s->targets.count(sid) && s->targets[sid] == t) {
      send(s, kFin, sid);
      s->targets.erase(sid);
    }
  }

  void flushTarget(const std::shared_ptr<Target>& t) {
    if (t->writing || t->queue.empty()) return;
    t->writing = true;
    boost::asio::co_spawn(
        io_,
        [t]() -> Awaitable<void> {
          boost::system::error_code ec;
          while (!t->queue.empty()) {
            std::string chunk = std::move(t->queue.front());
            t->queue.erase(t->queue.begin());
            co_await boost::asio::async_write(
                t->tcp, boost::asio::buffer(chunk),
                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            if (ec) break;
          }
          t->writing = false;
        },
        boost::asio::detached);
  }

  // UDP over TCP version 2, connect form: [1][destination], then [u16 length][payload].
  void udpFromClient(const std::shared_ptr<Session>& s, uint32_t sid,
                     const std::shared_ptr<Target>& t, const std::string& data) {
    t->pending += data;
    std::string& p = t->pending;
    if (!t->udpStarted) {
      if (p.size() < 8) return;
      if (p[0] != 1 || p[1] != 1) {  // the connect form, to an IPv4 address
        ++protocolErrors_;
        return;
      }
      t->udpTarget = {
          boost::asio::ip::address_v4({uint8_t(p[2]), uint8_t(p[3]), uint8_t(p[4]), uint8_t(p[5])}),
          uint16_t(uint8_t(p[6]) << 8 | uint8_t(p[7]))};
      p.erase(0, 8);
      t->udpStarted = true;
      t->udp.open(Udp::v4());
      boost::asio::co_spawn(io_, udpToClient(s, sid, t), boost::asio::detached);
    }
    while (p.size() >= 2) {
      const std::size_t len = uint8_t(p[0]) << 8 | uint8_t(p[1]);
      if (p.size() < 2 + len) return;
      boost::system::error_code ec;
      t->udp.send_to(boost::asio::buffer(p.data() + 2, len), t->udpTarget, 0, ec);
      p.erase(0, 2 + len);
    }
  }

  Awaitable<void> udpToClient(std::shared_ptr<Session> s, uint32_t sid, std::shared_ptr<Target> t) {
    std::vector<char> buf(65536);
    for (;;) {
      Udp::endpoint from;
      boost::system::error_code ec;
      std::size_t n = co_await t->udp.async_receive_from(
          boost::asio::buffer(buf), from,
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      std::string datagram{char(n >> 8), char(n)};
      datagram.append(buf.data(), n);
      send(s, kPsh, sid, datagram);
    }
  }

  static std::string md5Hex(const std::string& text) {
    unsigned char d[16];
    EVP_Digest(text.data(), text.size(), d, nullptr, EVP_md5(), nullptr);
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : d) {
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
    return out;
  }

  Options options_;
  unsigned char passwordHash_[SHA256_DIGEST_LENGTH];
  boost::asio::io_context& io_;
  boost::asio::ssl::context ssl_;
  Tcp::acceptor acceptor_;
  mutable std::mutex mu_;
  std::vector<SessionSeen> seen_;
  std::vector<std::size_t> streamSessions_;
  std::atomic<int> refused_{0}, finished_{0}, protocolErrors_{0};
};

}  // namespace engine::testkit
