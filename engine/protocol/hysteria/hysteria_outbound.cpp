#include "engine/protocol/hysteria/hysteria_outbound.h"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <stdexcept>

#include "engine/exec/coro_warnings.h"
#include "engine/protocol/hysteria2/hysteria_server_socket.h"
#include "engine/transport/quic/quic_connection.h"
#include "engine/transport/quic/quic_packet_session.h"
#include "engine/transport/quic/quic_proxy_stream.h"
#include "engine/transport/quic/quic_server_socket.h"
#include "engine/transport/quic/quic_stream.h"

namespace engine::protocol::hysteria {

namespace asio = boost::asio;
using adapter::Task;

namespace {

std::string hostOf(const adapter::Socksaddr& a) {
  return a.domain.empty() ? a.addr.to_string() : a.domain;
}

// Reads `stream` until `parse` finds a whole message at the start of what came; the bytes after
// it are left in `got`. Throws std::runtime_error when the stream ends first.
template <class Parse>
Task<decltype(std::declval<Parse>()(std::span<const uint8_t>()))> readMessage(
    transport::QuicStream& stream, std::vector<uint8_t>& got, Parse parse, const char* what) {
  uint8_t buf[4096];
  for (;;) {
    if (auto m = parse(got)) {
      got.erase(got.begin(), got.begin() + std::ptrdiff_t(m->size));
      co_return m;
    }
    std::size_t n = co_await stream.readSome(asio::buffer(buf));
    if (n == 0)
      throw std::runtime_error(std::string("the server ended the stream before its ") + what);
    got.insert(got.end(), buf, buf + n);
  }
}

}  // namespace

// One accepted QUIC connection, its control stream and the UDP sessions on it. Lives on its
// connection's executor.
struct HysteriaOutbound::Client : std::enable_shared_from_this<Client> {
  std::shared_ptr<transport::QuicConnection> conn;
  std::unique_ptr<transport::QuicStream> control;  // open as long as the connection
  std::string name;
  log::Logger* logger = nullptr;
  std::atomic<bool> closing{false};
  // What a UDP session is told: its messages, and the end of the connection.
  struct Session {
    virtual void deliver(const UdpMessage& m) = 0;
    virtual void end(const std::string& why) = 0;

   protected:
    ~Session() = default;
  };
  std::map<uint32_t, Session*> sessions;

  void onDatagram(std::span<const uint8_t> data) {
    auto m = parseUdpMessage(data);
    if (!m) return;
    auto it = sessions.find(m->sessionId);
    if (it != sessions.end()) it->second->deliver(*m);
  }
  void onEnd() {
    auto open = sessions;
    for (auto& [id, s] : open) s->end(conn->error());
    if (!closing && logger) logger->warn(name + ": " + conn->error());
  }
  void close() {
    closing = true;
    conn->close();
  }
};

namespace {

// A UDP flow: one session of the client's connection, open while its stream is.
class HysteriaPacketConn final : public transport::QuicPacketSession,
                                 private HysteriaOutbound::Client::Session {
 public:
  HysteriaPacketConn(std::shared_ptr<HysteriaOutbound::Client> client,
                     std::unique_ptr<transport::QuicStream> stream, uint32_t session,
                     std::string name)
      : QuicPacketSession(client->conn, std::move(name)),
        client_(std::move(client)),
        stream_(std::move(stream)),
        session_(session) {
    client_->sessions[session_] = this;
  }
  ~HysteriaPacketConn() override { close(); }

  Task<void> writeTo(asio::const_buffer buf, const adapter::Socksaddr& to) override {
    checkWritable();
    const std::size_t room = connection().maxDatagramSize();
    if (room == 0) throw std::runtime_error(name() + ": the server takes no datagrams");
    // Message id 0 is what an unfragmented message carries; fragmented packets count from 1.
    if (++nextMessage_ == 0) nextMessage_ = 1;
    auto datagrams = udpDatagrams(session_, nextMessage_, hostOf(to), to.port,
                                  {static_cast<const uint8_t*>(buf.data()), buf.size()}, room);
    // A packet that needs more than 255 fragments cannot be sent; as UDP, it is lost.
    for (const auto& d : datagrams) connection().sendDatagram(d);
    co_return;
  }

  void deliver(const UdpMessage& m) override {
    if (auto p = reassembler_.add(asFragment(m))) {
      std::string host;
      uint16_t port = 0;
      if (!hysteria2::splitHostPort(p->address, host, port)) return;
      QuicPacketSession::deliver(adapter::Socksaddr::fromHostPort(host, port),
                                 std::move(p->payload));
    }
  }
  void end(const std::string& why) override { QuicPacketSession::end(why); }

 private:
  // Closing the session's stream tells the server the session ended.
  void onClose() noexcept override {
    client_->sessions.erase(session_);
    stream_->close();
  }

  std::shared_ptr<HysteriaOutbound::Client> client_;
  std::unique_ptr<transport::QuicStream> stream_;
  uint32_t session_;
  uint16_t nextMessage_ = 0;
  hysteria2::Reassembler reassembler_;
};

}  // namespace

HysteriaOutbound::HysteriaOutbound(std::string tag, HysteriaSettings settings,
                                   adapter::DialerPtr dialer, adapter::DnsResolver* resolver,
                                   log::Logger* logger)
    : tag_(std::move(tag)),
      name_("hysteria[" + tag_ + "]"),
      settings_(std::move(settings)),
      dialer_(std::move(dialer)),
      resolver_(resolver),
      logger_(logger) {
  if (!dialer_) throw std::invalid_argument("no dialer");
  if (settings_.auth.size() > 0xffff)
    throw std::invalid_argument("auth is longer than 65535 bytes");
  transport::TlsSettings tls = settings_.tls;
  if (tls.alpn.empty()) tls.alpn = {"hysteria"};
  tlsConfig_ = transport::quicTlsConfig(std::move(tls));
  if (!settings_.obfs.empty()) {
    obfs_.emplace(settings_.obfs, kObfsSaltSize, hysteria2::SaltedXor::Hash::sha256);
  }
  pool_ = std::make_unique<transport::QuicClientPool<Client>>([this] { return connect(); });
}

HysteriaOutbound::~HysteriaOutbound() = default;

void HysteriaOutbound::close() noexcept { pool_->close(); }

Task<std::shared_ptr<HysteriaOutbound::Client>> HysteriaOutbound::connect() {
  auto [server, socket] = co_await hysteria2::openHysteriaServerSocket(
      settings_.server, resolver_, *dialer_, settings_.hopping, obfs_ ? &*obfs_ : nullptr);

  transport::QuicSettings qs;
  qs.tls = tlsConfig_;
  qs.fallbackServerName =
      settings_.server.domain.empty() ? server.addr.to_string() : settings_.server.domain;
  qs.congestionControl = transport::QuicCongestionControl::bbr;
  qs.datagrams = true;
  qs.pathMtuDiscovery = settings_.pathMtuDiscovery;
  qs.handshakeTimeout = settings_.handshakeTimeout;
  qs.idleTimeout = settings_.idleTimeout;
  qs.keepAlive = settings_.keepAlive;
  if (settings_.streamWindow > 0) {
    qs.streamWindow = qs.maxStreamWindow = settings_.streamWindow;
  } else {
    qs.maxStreamWindow = kDefaultStreamWindow;
  }
  if (settings_.connectionWindow > 0) {
    qs.connectionWindow = qs.maxConnectionWindow = settings_.connectionWindow;
  } else {
    qs.maxConnectionWindow = kDefaultConnectionWindow;
  }
  qs.clock = settings_.clock;
  std::shared_ptr<transport::QuicConnection> conn;
  std::string failure;
  try {
    conn = co_await transport::QuicConnection::connect(std::move(socket), server, qs);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!conn) {
    // An obfuscated packet with the wrong key is noise to the server: it never answers.
    if (obfs_ && failure.find("no answer") != std::string::npos) failure += " (a wrong obfs key?)";
    throw std::runtime_error(failure);
  }

  auto c = std::make_shared<Client>();
  c->conn = conn;
  c->name = name_;
  c->logger = logger_;
  std::weak_ptr<Client> weak = c;
  conn->onDatagram([weak](std::span<const uint8_t> d) {
    if (auto c = weak.lock()) c->onDatagram(d);
  });

  // The server's hello is bounded: a server that takes the connection but never says hello
  // would otherwise hold every dial of this context.
  auto timedOut = std::make_shared<bool>(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, settings_.handshakeTimeout);
  std::weak_ptr<transport::QuicConnection> weakConn = conn;
  timer.async_wait([weakConn, timedOut](boost::system::error_code ec) {
    if (ec) return;
    *timedOut = true;
    if (auto conn = weakConn.lock()) conn->close();
  });
  std::optional<ServerHello> hello;
  try {
    c->control = co_await transport::QuicStream::open(conn);
    co_await c->control->writeAll(asio::buffer(clientHello(settings_.rates, settings_.auth)));
    std::vector<uint8_t> got;
    hello = co_await readMessage(*c->control, got, parseServerHello, "hello");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  timer.cancel();
  if (*timedOut) {
    throw std::runtime_error("the server sent no hello within " +
                             std::to_string(settings_.handshakeTimeout.count()) + " ms");
  }
  if (!hello) {
    c->close();
    throw std::runtime_error(failure);
  }
  if (!hello->ok) {
    c->close();
    throw std::runtime_error("authentication failed: " +
                             (hello->message.empty() ? std::string("the server refused the hello")
                                                     : "the server said: " + hello->message));
  }
  conn->onEnd([weak] {
    if (auto c = weak.lock()) c->onEnd();
  });
  co_return c;
}

Task<adapter::StreamPtr> HysteriaOutbound::requestTcp(std::shared_ptr<Client> c,
                                                      const adapter::Socksaddr& destination) {
  auto stream = co_await transport::QuicStream::open(c->conn);
  co_await stream->writeAll(asio::buffer(request(false, hostOf(destination), destination.port)));
  std::vector<uint8_t> got;
  auto r = co_await readMessage(*stream, got, parseResponse, "answer");
  if (!r->ok) {
    throw std::runtime_error("the server refused the connection to " + destination.toString() +
                             (r->message.empty() ? std::string() : ": " + r->message));
  }
  co_return std::make_unique<transport::QuicProxyStream>(std::move(stream), std::move(c),
                                                         std::move(got));
}

Task<adapter::PacketConnPtr> HysteriaOutbound::openUdp(std::shared_ptr<Client> c) {
  auto stream = co_await transport::QuicStream::open(c->conn);
  co_await stream->writeAll(asio::buffer(request(true, "", 0)));
  std::vector<uint8_t> got;
  auto r = co_await readMessage(*stream, got, parseResponse, "answer");
  if (!r->ok) {
    throw std::runtime_error("the server refused UDP" +
                             (r->message.empty() ? std::string() : ": " + r->message));
  }
  if (c->sessions.contains(r->udpSession)) {
    throw std::runtime_error("the server gave a UDP session id already in use");
  }
  co_return std::make_unique<HysteriaPacketConn>(std::move(c), std::move(stream), r->udpSession,
                                                 name_);
}

Task<adapter::StreamPtr> HysteriaOutbound::dialTcp(const adapter::Socksaddr& destination,
                                                   const adapter::Metadata&) {
  if (!supportsTcp()) throw std::runtime_error(name_ + ": TCP is not enabled (network \"udp\")");
  // A connection found dead under the request is made again once, for this request too.
  co_return co_await transport::failureNamed(
      name_, pool_->request<adapter::StreamPtr>(
                 [&](std::shared_ptr<Client> c) { return requestTcp(std::move(c), destination); }));
}

Task<adapter::PacketConnPtr> HysteriaOutbound::listenPacket(const adapter::Socksaddr&,
                                                            const adapter::Metadata&) {
  if (!supportsUdp()) throw std::runtime_error(name_ + ": UDP is not enabled (network \"tcp\")");
  co_return co_await transport::failureNamed(
      name_, pool_->request<adapter::PacketConnPtr>(
                 [&](std::shared_ptr<Client> c) { return openUdp(std::move(c)); }));
}

}  // namespace engine::protocol::hysteria
