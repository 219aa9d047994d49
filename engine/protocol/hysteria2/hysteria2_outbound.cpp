#include "engine/protocol/hysteria2/hysteria2_outbound.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "engine/adapter/coro_warnings.h"
#include "engine/crypto/hash.h"
#include "engine/protocol/hysteria2/hysteria2_wire.h"
#include "engine/transport/http3/h3_client.h"
#include "engine/transport/quic/park.h"
#include "engine/transport/quic/quic_connection.h"
#include "engine/transport/quic/quic_stream.h"

namespace engine::protocol::hysteria2 {

namespace asio = boost::asio;
using adapter::Task;

namespace {

constexpr int kAuthOk = 233;
constexpr uint64_t kBytesPerMbps = 125'000;

// A random length in [low, high).
std::size_t randomLength(std::size_t low, std::size_t high) {
  uint32_t r = 0;
  crypto::randomBytes(std::span(reinterpret_cast<uint8_t*>(&r), sizeof r));
  return low + r % (high - low);
}

std::string randomPadding() {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s(randomLength(64, 512), '\0');
  std::vector<uint8_t> r(s.size());
  crypto::randomBytes(r);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = kAlphabet[r[i] % (sizeof kAlphabet - 1)];
  return s;
}

}  // namespace

// One authenticated QUIC connection and the UDP sessions on it. Lives on its connection's
// executor.
struct Hysteria2Outbound::Client : std::enable_shared_from_this<Client> {
  std::shared_ptr<transport::QuicConnection> conn;
  std::shared_ptr<transport::H3Client> h3;
  bool udp = false;      // the server relays UDP
  std::string serverRx;  // the server's Hysteria-CC-RX ("auto" or bytes per second)
  // What a UDP session is told: its messages, and the end of the connection.
  struct Session {
    virtual void deliver(const UdpMessage& m) = 0;
    virtual void end(const std::string& why) = 0;

   protected:
    ~Session() = default;
  };
  std::map<uint32_t, Session*> sessions;
  uint32_t nextSession = 1;

  void onDatagram(std::span<const uint8_t> data);
  void onEnd();
};

namespace {

// A UDP flow: one session of the client's connection.
class Hysteria2PacketConn final : public adapter::PacketConn,
                                  private Hysteria2Outbound::Client::Session {
 public:
  Hysteria2PacketConn(std::shared_ptr<Hysteria2Outbound::Client> client, uint32_t session,
                      std::string name)
      : client_(client),
        conn_(client->conn),
        session_(session),
        name_(std::move(name)),
        readable_(client->conn->executor()) {
    client->sessions[session_] = this;
  }
  ~Hysteria2PacketConn() override { close(); }

  asio::any_io_executor executor() override { return conn_->executor(); }

  Task<std::size_t> readFrom(asio::mutable_buffer buf, adapter::Socksaddr& from) override {
    while (queue_.empty() && !closed_ && error_.empty())
      co_await transport::parkUntilWoken(readable_);
    if (queue_.empty()) {
      if (closed_) throw boost::system::system_error(asio::error::operation_aborted);
      throw boost::system::system_error(asio::error::connection_aborted, name_ + ": " + error_);
    }
    Reassembler::Packet p = std::move(queue_.front());
    queue_.pop_front();
    std::string host;
    uint16_t port = 0;
    splitHostPort(p.address, host, port);
    from = adapter::Socksaddr::fromHostPort(host, port);
    std::size_t n = std::min(p.payload.size(), buf.size());
    std::memcpy(buf.data(), p.payload.data(), n);
    co_return n;
  }

  Task<void> writeTo(asio::const_buffer buf, const adapter::Socksaddr& to) override {
    if (closed_) throw boost::system::system_error(asio::error::operation_aborted);
    if (conn_->failed()) {
      throw boost::system::system_error(asio::error::connection_aborted,
                                        name_ + ": " + conn_->error());
    }
    const std::size_t room = conn_->maxDatagramSize();
    if (room == 0) throw std::runtime_error(name_ + ": the server takes no datagrams");
    auto datagrams = udpDatagrams(session_, nextPacket_++, to.toString(),
                                  {static_cast<const uint8_t*>(buf.data()), buf.size()}, room);
    // A packet that needs more than 255 fragments cannot be sent; as UDP, it is lost.
    for (const auto& d : datagrams) conn_->sendDatagram(d);
    co_return;
  }

  void close() noexcept override {
    if (closed_) return;
    closed_ = true;
    if (auto c = client_.lock()) c->sessions.erase(session_);
    readable_.cancel();
  }

  void deliver(const UdpMessage& m) override {
    if (auto p = reassembler_.add(m)) {
      // A reader that falls far behind loses the oldest packets, as a socket buffer would.
      if (queue_.size() >= kMaxQueued) queue_.pop_front();
      queue_.push_back(std::move(*p));
      readable_.cancel();
    }
  }

  void end(const std::string& why) override {
    error_ = why.empty() ? "the connection ended" : why;
    readable_.cancel();
  }

 private:
  static constexpr std::size_t kMaxQueued = 512;
  std::weak_ptr<Hysteria2Outbound::Client> client_;
  std::shared_ptr<transport::QuicConnection> conn_;
  uint32_t session_;
  std::string name_;
  uint16_t nextPacket_ = 0;
  Reassembler reassembler_;
  std::deque<Reassembler::Packet> queue_;
  asio::steady_timer readable_;
  bool closed_ = false;
  std::string error_;
};

// A TCP connection: the request's stream, after the server's answer; bytes that came with the
// answer are read first.
class Hysteria2TcpStream final : public adapter::Stream {
 public:
  Hysteria2TcpStream(std::unique_ptr<transport::QuicStream> inner,
                     std::shared_ptr<Hysteria2Outbound::Client> client, std::vector<uint8_t> early)
      : inner_(std::move(inner)), client_(std::move(client)), early_(std::move(early)) {}

  asio::any_io_executor executor() override { return inner_->executor(); }
  Task<std::size_t> readSome(asio::mutable_buffer buf) override {
    if (earlyPos_ < early_.size()) {
      std::size_t n = std::min(buf.size(), early_.size() - earlyPos_);
      std::memcpy(buf.data(), early_.data() + earlyPos_, n);
      earlyPos_ += n;
      co_return n;
    }
    co_return co_await inner_->readSome(buf);
  }
  Task<void> writeAll(asio::const_buffer buf) override { return inner_->writeAll(buf); }
  Task<void> shutdownWrite() override { return inner_->shutdownWrite(); }
  void close() noexcept override { inner_->close(); }

 private:
  std::unique_ptr<transport::QuicStream> inner_;
  std::shared_ptr<Hysteria2Outbound::Client> client_;  // keeps the HTTP/3 session open
  std::vector<uint8_t> early_;
  std::size_t earlyPos_ = 0;
};

}  // namespace

void Hysteria2Outbound::Client::onDatagram(std::span<const uint8_t> data) {
  auto m = parseUdpMessage(data);
  if (!m) return;
  auto it = sessions.find(m->sessionId);
  if (it != sessions.end()) it->second->deliver(*m);
}

void Hysteria2Outbound::Client::onEnd() {
  auto open = sessions;
  for (auto& [id, s] : open) s->end(conn->error());
}

// The connection of one I/O context: the client once connected, and whether a dial is
// connecting it now (others wait for that one).
struct Hysteria2Outbound::Place {
  explicit Place(asio::any_io_executor ex) : ready(ex) {}
  std::shared_ptr<Client> client;
  bool connecting = false;
  asio::steady_timer ready;
};

Hysteria2Outbound::Hysteria2Outbound(std::string tag, Hysteria2Settings settings,
                                     adapter::DialerPtr dialer, adapter::DnsResolver* resolver)
    : tag_(std::move(tag)),
      name_("hysteria2[" + tag_ + "]"),
      settings_(std::move(settings)),
      dialer_(std::move(dialer)),
      resolver_(resolver) {
  if (!dialer_) throw std::invalid_argument("no dialer");
  if (settings_.password.empty()) throw std::invalid_argument("password is empty");
  auto& tls = settings_.tls;
  if (tls.utls || tls.reality || tls.fragment || tls.recordFragment) {
    throw std::invalid_argument(std::string("tls.") +
                                (tls.utls       ? "utls"
                                 : tls.reality  ? "reality"
                                 : tls.fragment ? "fragment"
                                                : "record_fragment") +
                                " is not supported over QUIC");
  }
  tls.enabled = true;
  if (tls.alpn.empty()) tls.alpn = {"h3"};
  tlsConfig_ = std::make_shared<const transport::TlsClientConfig>(tls);
  if (!settings_.salamanderPassword.empty()) salamander_.emplace(settings_.salamanderPassword);
}

Hysteria2Outbound::~Hysteria2Outbound() = default;

void Hysteria2Outbound::close() noexcept {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& [key, place] : places_) {
    if (place->client) place->client->h3->close();
  }
}

Task<std::shared_ptr<Hysteria2Outbound::Client>> Hysteria2Outbound::client() {
  auto ex = co_await asio::this_coro::executor;
  const void* key = &asio::query(ex, asio::execution::context);
  for (;;) {
    std::shared_ptr<Place> place;
    bool wait = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) throw std::runtime_error("the outbound is closed");
      auto& p = places_[key];
      if (!p) p = std::make_shared<Place>(ex);
      place = p;
      if (place->client && !place->client->conn->failed()) co_return place->client;
      wait = place->connecting;
      place->connecting = true;
    }
    if (wait) {
      co_await transport::parkUntilWoken(place->ready);
      continue;
    }
    std::shared_ptr<Client> made;
    std::exception_ptr failure;
    try {
      made = co_await connect();
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(mu_);
      place->connecting = false;
      if (made) place->client = made;
      place->ready.cancel();
      if (made && closed_) made->h3->close();
    }
    if (failure) std::rethrow_exception(failure);
    co_return made;
  }
}

Task<std::shared_ptr<Hysteria2Outbound::Client>> Hysteria2Outbound::connect() {
  adapter::Socksaddr server = settings_.server;
  if (!server.hasAddr()) {
    std::vector<asio::ip::address> addrs;
    if (resolver_) {
      addrs = co_await resolver_->lookup(server.domain, adapter::DomainStrategy::kAsIs);
    } else {
      asio::ip::udp::resolver r(co_await asio::this_coro::executor);
      auto results =
          co_await r.async_resolve(server.domain, std::to_string(server.port), asio::use_awaitable);
      for (const auto& e : results) addrs.push_back(e.endpoint().address());
    }
    if (addrs.empty()) throw std::runtime_error("the server's name has no address");
    server.addr = addrs.front();
  }
  adapter::Metadata md;
  md.network = adapter::Network::kUdp;
  md.destination = server;
  adapter::PacketConnPtr socket = co_await dialer_->listenPacket(server, md);
  if (salamander_) socket = std::make_unique<SalamanderPacketConn>(std::move(socket), *salamander_);

  transport::QuicSettings qs;
  qs.tls = tlsConfig_;
  qs.fallbackServerName =
      settings_.server.domain.empty() ? server.addr.to_string() : settings_.server.domain;
  qs.congestionControl = transport::QuicCongestionControl::bbr;
  qs.datagrams = true;
  qs.keepAlive = std::chrono::seconds(10);
  qs.clock = settings_.clock;
  auto conn = co_await transport::QuicConnection::connect(std::move(socket), server, qs);
  auto h3 = co_await transport::H3Client::start(conn);

  transport::H3Request auth;
  auth.method = "POST";
  auth.authority = "hysteria";
  auth.path = "/auth";
  auth.headers = {{"hysteria-auth", settings_.password},
                  {"hysteria-cc-rx", std::to_string(settings_.downMbps * kBytesPerMbps)},
                  {"hysteria-padding", randomPadding()}};
  transport::H3Response answer = co_await h3->exchange(auth);
  if (answer.status != kAuthOk) {
    h3->close();
    throw std::runtime_error("authentication failed: the server answered HTTP status " +
                             std::to_string(answer.status) + " (wrong password?)");
  }
  auto c = std::make_shared<Client>();
  c->conn = conn;
  c->h3 = h3;
  c->udp = answer.header("hysteria-udp") == "true";
  c->serverRx = answer.header("hysteria-cc-rx");
  std::weak_ptr<Client> weak = c;
  conn->onDatagram([weak](std::span<const uint8_t> d) {
    if (auto c = weak.lock()) c->onDatagram(d);
  });
  conn->onEnd([weak] {
    if (auto c = weak.lock()) c->onEnd();
  });
  co_return c;
}

Task<adapter::StreamPtr> Hysteria2Outbound::openTcp(const adapter::Socksaddr& destination) {
  for (int attempt = 0;; ++attempt) {
    auto c = co_await client();
    std::exception_ptr failure;
    try {
      co_return co_await requestTcp(c, destination);
    } catch (...) {
      failure = std::current_exception();
    }
    // A connection that died under the request (the server restarted, the path went away)
    // before the server answered is made again once, for this request too.
    if (attempt > 0 || !c->conn->failed()) std::rethrow_exception(failure);
  }
}

Task<adapter::StreamPtr> Hysteria2Outbound::requestTcp(std::shared_ptr<Client> c,
                                                       const adapter::Socksaddr& destination) {
  auto stream = co_await transport::QuicStream::open(c->conn);
  auto request = tcpRequest(destination.toString(), randomLength(16, 256));
  co_await stream->writeAll(asio::buffer(request));
  std::vector<uint8_t> got;
  uint8_t buf[4096];
  for (;;) {
    std::size_t n = co_await stream->readSome(asio::buffer(buf));
    if (n == 0) throw std::runtime_error("the server ended the stream before its answer");
    got.insert(got.end(), buf, buf + n);
    if (auto r = parseTcpResponse(got)) {
      if (!r->ok) {
        throw std::runtime_error("the server refused the connection to " + destination.toString() +
                                 (r->message.empty() ? std::string() : ": " + r->message));
      }
      got.erase(got.begin(), got.begin() + std::ptrdiff_t(r->size));
      break;
    }
  }
  co_return std::make_unique<Hysteria2TcpStream>(std::move(stream), std::move(c), std::move(got));
}

Task<adapter::PacketConnPtr> Hysteria2Outbound::openUdp() {
  auto c = co_await client();
  if (!c->udp) throw std::runtime_error("the server does not relay UDP");
  uint32_t session = c->nextSession++;
  while (c->sessions.contains(session)) session = c->nextSession++;
  co_return std::make_unique<Hysteria2PacketConn>(c, session, name_);
}

Task<adapter::StreamPtr> Hysteria2Outbound::dialTcp(const adapter::Socksaddr& destination,
                                                    const adapter::Metadata&) {
  if (!supportsTcp()) throw std::runtime_error(name_ + ": TCP is not enabled (network \"udp\")");
  std::string failure;
  try {
    co_return co_await openTcp(destination);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  throw std::runtime_error(name_ + ": " + failure);
}

Task<adapter::PacketConnPtr> Hysteria2Outbound::listenPacket(const adapter::Socksaddr&,
                                                             const adapter::Metadata&) {
  if (!supportsUdp()) throw std::runtime_error(name_ + ": UDP is not enabled (network \"tcp\")");
  std::string failure;
  try {
    co_return co_await openUdp();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  throw std::runtime_error(name_ + ": " + failure);
}

}  // namespace engine::protocol::hysteria2
