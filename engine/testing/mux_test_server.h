// The server side of outbound multiplexing, for tests: a proxy test server (vless_test_server.h,
// vmess_test_server.h) hands it the connection of a request to the reserved session destination
// ("sp.mux.sing-box.arpa", port 444), and it runs the session there: the session header
// (version, protocol, and for version 1 the padding flag and the header's padding), the padding
// frames of a padded session (the first 16 frames each way: u16 data length, u16 padding length,
// data, padding), then smux version 1 or yamux frames, or HTTP/2 (h2mux), whose CONNECT streams
// it leaves to an H2TestServer forwarding each stream to a port of its own. On every logical
// stream it reads the request (u16 flags: 1 UDP, 2 addressed datagrams; the SOCKS-form
// destination), answers status 0 (or 1 and a message when the destination cannot be reached)
// and relays to loopback destinations: TCP bytes, or datagrams as [address][u16 length][payload]
// ([u16 length][payload] without flag 2). Written from the protocol descriptions apart from the
// engine's client; header-only, runs on the test's io_context (the HTTP/2 part on a thread of
// its own).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/wire/socksaddr_wire.h"
#include "engine/wire/stream_reader.h"
#include "engine/testing/destination_relay.h"
#include "engine/transport/tcp/tcp_stream.h"
#include "engine/transport/testing/h2_test_server.h"

namespace engine::testkit {

class MuxTestServer {
 public:
  struct Seen {
    int sessions = 0;
    int paddedSessions = 0;
    std::string protocol;  // of the last session: "h2mux", "smux", "yamux"
    int streams = 0;
    int udpStreams = 0;
    int refusedStreams = 0;
  };

  explicit MuxTestServer(asio::io_context& io)
      : io_(io),
        streamAcceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}),
        h2_(h2io_, H2TestServer::Mode::kForward, false) {
    h2_.setForwardPort(streamAcceptor_.local_endpoint().port());
    h2_.setForwardUntilUpstreamEnds(true);
    asio::co_spawn(io_, acceptForwarded(), asio::detached);
    h2thread_ = std::thread([this] { h2io_.run(); });
  }
  // Ends the sessions still open and lets their coroutines on the test's io_context finish, so
  // none is left holding references into this server or its connections.
  ~MuxTestServer() {
    dropSessions();
    io_.restart();
    for (int i = 0; i < 1000 && io_.poll() > 0; ++i) {
    }
    h2io_.stop();
    h2thread_.join();
  }
  MuxTestServer(const MuxTestServer&) = delete;
  MuxTestServer& operator=(const MuxTestServer&) = delete;

  static bool isSessionDestination(const adapter::Socksaddr& d) {
    return d.domain == "sp.mux.sing-box.arpa" && d.port == 444;
  }

  const Seen& seen() const { return seen_; }

  // Ends the connection of every session now: their streams break mid-way.
  void dropSessions() {
    auto conns = conns_;
    for (auto* c : conns) c->close();
  }

  // Runs one session on `conn` until it ends.
  asio::awaitable<void> serve(adapter::Stream& conn) {
    conns_.insert(&conn);
    struct Forget {
      MuxTestServer* s;
      adapter::Stream* c;
      ~Forget() { s->conns_.erase(c); }
    } forget{this, &conn};
    try {
      adapter::StreamReader reader(conn, 4096);
      uint8_t version = co_await reader.readByte();
      uint8_t protocol = co_await reader.readByte();
      bool padded = false;
      if (version > 1 || protocol > 2) co_return;
      if (version == 1) {
        padded = (co_await reader.readByte()) == 1;
        if (padded) {
          uint16_t skip = co_await reader.readU16();
          std::vector<uint8_t> ignored(skip);
          co_await reader.readExact(ignored.data(), skip);
        }
      }
      ++seen_.sessions;
      if (padded) ++seen_.paddedSessions;
      seen_.protocol = protocol == 0 ? "h2mux" : protocol == 1 ? "smux" : "yamux";
      adapter::PrefixedStream rest(reader.takeBuffered(), std::make_unique<Borrowed>(conn));
      std::unique_ptr<adapter::Stream> session;
      if (padded) {
        session = std::make_unique<Padded>(rest);
      } else {
        session = std::make_unique<Borrowed>(rest);
      }
      if (protocol == 0) {
        // HTTP/2: the connection goes to the HTTP/2 server, which forwards every stream here.
        auto h2 = std::make_shared<asio::ip::tcp::socket>(io_);
        co_await h2->async_connect({asio::ip::make_address("127.0.0.1"), h2_.port()},
                                   asio::use_awaitable);
        co_await relayConnected(*session, h2);
      } else {
        auto frames = std::make_shared<Frames>(*this, *session, protocol == 2);
        co_await frames->run();
      }
    } catch (const std::exception&) {
    }
    conn.close();
  }

 private:
  // A stream used through a reference.
  class Borrowed final : public adapter::Stream {
   public:
    explicit Borrowed(adapter::Stream& s) : s_(s) {}
    asio::any_io_executor executor() override { return s_.executor(); }
    asio::awaitable<std::size_t> readSome(asio::mutable_buffer b) override {
      return s_.readSome(b);
    }
    asio::awaitable<void> writeAll(asio::const_buffer b) override { return s_.writeAll(b); }
    asio::awaitable<void> shutdownWrite() override { return s_.shutdownWrite(); }
    void close() noexcept override { s_.close(); }

   private:
    adapter::Stream& s_;
  };

  // The padding frames of a padded session, both ways.
  class Padded final : public adapter::Stream {
   public:
    explicit Padded(adapter::Stream& s) : s_(s), reader_(s, 70000) {}
    asio::any_io_executor executor() override { return s_.executor(); }
    asio::awaitable<std::size_t> readSome(asio::mutable_buffer b) override {
      while (pending_.empty()) {
        if (framesIn_ == 16) {
          if (reader_.available() > 0) co_return reader_.take(b);
          co_return co_await s_.readSome(b);
        }
        if (!co_await reader_.fill(4, true)) co_return 0;
        std::size_t len = std::size_t(reader_.data()[0]) << 8 | reader_.data()[1];
        std::size_t pad = std::size_t(reader_.data()[2]) << 8 | reader_.data()[3];
        co_await reader_.fill(4 + len + pad);
        pending_.assign(reinterpret_cast<const char*>(reader_.data()) + 4, len);
        reader_.consume(4 + len + pad);
        ++framesIn_;
      }
      std::size_t n = std::min(b.size(), pending_.size());
      std::memcpy(b.data(), pending_.data(), n);
      pending_.erase(0, n);
      co_return n;
    }
    asio::awaitable<void> writeAll(asio::const_buffer b) override {
      std::string out;
      const char* p = static_cast<const char*>(b.data());
      std::size_t left = b.size();
      while (left > 0 && framesOut_ < 16) {
        std::size_t n = std::min<std::size_t>(left, 60000);
        std::size_t pad = 300 + std::size_t(framesOut_) * 20;
        out.push_back(char(n >> 8));
        out.push_back(char(n));
        out.push_back(char(pad >> 8));
        out.push_back(char(pad));
        out.append(p, n);
        out.append(pad, '\0');
        ++framesOut_;
        p += n;
        left -= n;
      }
      out.append(p, left);
      co_await s_.writeAll(asio::buffer(out));
    }
    asio::awaitable<void> shutdownWrite() override { return s_.shutdownWrite(); }
    void close() noexcept override { s_.close(); }

   private:
    adapter::Stream& s_;
    adapter::StreamReader reader_;
    std::string pending_;
    int framesIn_ = 0;
    int framesOut_ = 0;
  };

  // An smux (version 1) or yamux session: the client's streams, each served by serveStream.
  class Frames : public std::enable_shared_from_this<Frames> {
   public:
    Frames(MuxTestServer& server, adapter::Stream& conn, bool yamux)
        : server_(server), conn_(conn), yamux_(yamux), writeWake_(conn.executor()) {
      writeWake_.expires_at(asio::steady_timer::time_point::max());
    }

    struct Pipe {
      explicit Pipe(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
      uint32_t id = 0;
      std::string in;
      bool fin = false;   // the client sent its end
      bool gone = false;  // reset, or the session is over
      bool sentFin = false;
      uint32_t window = 256 * 1024;  // yamux: what the client still takes
      uint32_t consumed = 0;         // yamux: read since the last window update
      asio::steady_timer wake;
    };

    class PipeStream final : public adapter::Stream {
     public:
      PipeStream(std::shared_ptr<Frames> f, std::shared_ptr<Pipe> p)
          : f_(std::move(f)), p_(std::move(p)) {}
      ~PipeStream() override { close(); }
      asio::any_io_executor executor() override { return f_->conn_.executor(); }
      asio::awaitable<std::size_t> readSome(asio::mutable_buffer b) override {
        while (p_->in.empty() && !p_->fin && !p_->gone) co_await wait(p_->wake);
        if (p_->in.empty()) {
          if (p_->gone) throw std::runtime_error("stream gone");
          co_return 0;
        }
        std::size_t n = std::min(b.size(), p_->in.size());
        std::memcpy(b.data(), p_->in.data(), n);
        p_->in.erase(0, n);
        if (f_->yamux_) {
          p_->consumed += uint32_t(n);
          if (p_->consumed >= 64 * 1024) {
            uint32_t delta = p_->consumed;
            p_->consumed = 0;
            std::string update = f_->header(1, 0, p_->id, delta);
            co_await f_->send(std::move(update));
          }
        }
        co_return n;
      }
      asio::awaitable<void> writeAll(asio::const_buffer b) override {
        const char* p = static_cast<const char*>(b.data());
        std::size_t left = b.size();
        while (left > 0) {
          if (p_->gone || p_->sentFin) throw std::runtime_error("stream gone");
          std::size_t n = std::min<std::size_t>(left, 16384);
          if (f_->yamux_) {
            if (p_->window == 0) {
              co_await wait(p_->wake);
              continue;
            }
            n = std::min<std::size_t>(n, p_->window);
            p_->window -= uint32_t(n);
          }
          std::string frame = f_->header(f_->yamux_ ? 0 : 2, 0, p_->id, uint32_t(n));
          frame.append(p, n);
          co_await f_->send(std::move(frame));
          p += n;
          left -= n;
        }
      }
      asio::awaitable<void> shutdownWrite() override {
        if (p_->sentFin || p_->gone) co_return;
        p_->sentFin = true;
        std::string fin = f_->header(1, f_->yamux_ ? 4 : 0, p_->id, 0);
        co_await f_->send(std::move(fin));
      }
      void close() noexcept override {
        if (closed_) return;
        closed_ = true;
        f_->pipes_.erase(p_->id);
        if (!p_->sentFin && !p_->gone && !f_->ended_) {
          p_->sentFin = true;
          asio::co_spawn(f_->conn_.executor(),
                         f_->send(f_->header(1, f_->yamux_ ? 4 : 0, p_->id, 0)), asio::detached);
        }
        p_->gone = true;
        p_->wake.cancel();
      }

     private:
      std::shared_ptr<Frames> f_;
      std::shared_ptr<Pipe> p_;
      bool closed_ = false;
    };

    // yamux: type, flags, id, length; smux: command (in `type`), id, length.
    std::string header(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) const {
      std::string h;
      if (yamux_) {
        h = {0, char(type), char(flags >> 8), char(flags)};
        for (int s = 24; s >= 0; s -= 8) h.push_back(char(id >> s));
        for (int s = 24; s >= 0; s -= 8) h.push_back(char(length >> s));
      } else {
        h = {1, char(type), char(length), char(length >> 8)};
        for (int s = 0; s < 32; s += 8) h.push_back(char(id >> s));
      }
      return h;
    }

    asio::awaitable<void> send(std::string frame) {
      auto self = shared_from_this();
      while (writing_) co_await wait(writeWake_);
      writing_ = true;
      boost::system::error_code failed;
      try {
        co_await conn_.writeAll(asio::buffer(frame));
      } catch (const boost::system::system_error& e) {
        failed = e.code();
      }
      writing_ = false;
      writeWake_.cancel();
      if (failed) throw boost::system::system_error(failed);
    }

    asio::awaitable<void> run() {
      adapter::StreamReader reader(conn_, 70000);
      const std::size_t hs = yamux_ ? 12 : 8;
      try {
        for (;;) {
          if (!co_await reader.fill(hs, true)) break;
          const uint8_t* h = reader.data();
          uint8_t type = h[1];
          uint16_t flags = 0;
          uint32_t id, length;
          if (yamux_) {
            flags = uint16_t(h[2] << 8 | h[3]);
            id = uint32_t(h[4]) << 24 | uint32_t(h[5]) << 16 | uint32_t(h[6]) << 8 | h[7];
            length = uint32_t(h[8]) << 24 | uint32_t(h[9]) << 16 | uint32_t(h[10]) << 8 | h[11];
          } else {
            length = uint32_t(h[2] | h[3] << 8);
            id = uint32_t(h[4]) | uint32_t(h[5]) << 8 | uint32_t(h[6]) << 16 | uint32_t(h[7]) << 24;
          }
          reader.consume(hs);
          std::size_t payload = (!yamux_ || type == 0) ? length : 0;
          co_await reader.fill(payload);
          std::string data(reinterpret_cast<const char*>(reader.data()), payload);
          reader.consume(payload);
          if (yamux_) {
            co_await onYamux(type, flags, id, length, std::move(data));
          } else {
            onSmux(type, id, std::move(data));
          }
        }
      } catch (const std::exception&) {
      }
      ended_ = true;
      for (auto& [id, p] : pipes_) {
        p->gone = true;
        p->wake.cancel();
      }
      pipes_.clear();
      conn_.close();
    }

   private:
    static asio::awaitable<void> wait(asio::steady_timer& t) {
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    void open(uint32_t id) {
      auto p = std::make_shared<Pipe>(conn_.executor());
      p->id = id;
      pipes_[id] = p;
      asio::co_spawn(conn_.executor(),
                     server_.serveStream(std::make_unique<PipeStream>(shared_from_this(), p)),
                     asio::detached);
    }

    void onSmux(uint8_t cmd, uint32_t id, std::string data) {
      auto it = pipes_.find(id);
      if (cmd == 0 && it == pipes_.end()) open(id);
      if (it == pipes_.end()) return;
      if (cmd == 1) it->second->fin = true;
      if (cmd == 2) it->second->in += data;
      it->second->wake.cancel();
    }

    asio::awaitable<void> onYamux(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
                                  std::string data) {
      if (type == 2) {  // ping: answer the client's
        std::string pong = header(2, 2, 0, length);
        if (flags & 1) co_await send(std::move(pong));
        co_return;
      }
      if (type == 3) throw std::runtime_error("go away");
      if ((flags & 1) && !pipes_.count(id)) {
        open(id);
        std::string ack = header(1, 2, id, 0);
        co_await send(std::move(ack));
      }
      auto it = pipes_.find(id);
      if (it == pipes_.end()) co_return;
      Pipe& p = *it->second;
      if (type == 0) p.in += data;
      if (type == 1) p.window += length;
      if (flags & 4) p.fin = true;
      if (flags & 8) p.gone = true;
      p.wake.cancel();
    }

    MuxTestServer& server_;
    adapter::Stream& conn_;
    bool yamux_;
    std::map<uint32_t, std::shared_ptr<Pipe>> pipes_;
    bool writing_ = false;
    bool ended_ = false;  // the session is over: `conn_` may be gone
    asio::steady_timer writeWake_;
  };

  asio::awaitable<void> acceptForwarded() {
    for (;;) {
      boost::system::error_code ec;
      asio::ip::tcp::socket s(io_);
      co_await streamAcceptor_.async_accept(s, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io_, serveStream(std::make_unique<transport::TcpStream>(std::move(s))),
                     asio::detached);
    }
  }

  inline static const std::string kOk;

  static asio::awaitable<void> writeStatus(adapter::Stream& s, const std::string& error) {
    std::string status(1, error.empty() ? '\0' : '\1');
    if (!error.empty()) {
      status.push_back(char(error.size()));  // messages here stay below 128 bytes
      status += error;
    }
    co_await s.writeAll(asio::buffer(status));
  }

  // One logical stream: its request, the status, then the relay.
  asio::awaitable<void> serveStream(std::unique_ptr<adapter::Stream> s) {
    try {
      adapter::StreamReader reader(*s, 4096);
      uint16_t flags = co_await reader.readU16();
      adapter::Socksaddr dest = co_await adapter::readSocksaddr(reader);
      ++seen_.streams;
      adapter::PrefixedStream stream(reader.takeBuffered(), std::move(s));
      bool udp = flags & 1;
      if (!dest.hasAddr() || !dest.addr.is_loopback()) {
        ++seen_.refusedStreams;
        std::string why = "destination not allowed: " + dest.toString();
        co_await writeStatus(stream, why);
        stream.close();
        co_return;
      }
      if (!udp) {
        auto remote = std::make_shared<asio::ip::tcp::socket>(io_);
        boost::system::error_code ec;
        co_await remote->async_connect({dest.addr, dest.port},
                                       asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          ++seen_.refusedStreams;
          std::string why = "connect failed: " + ec.message();
          co_await writeStatus(stream, why);
          stream.close();
          co_return;
        }
        co_await writeStatus(stream, kOk);
        co_await relayConnected(stream, remote);
      } else {
        ++seen_.udpStreams;
        co_await writeStatus(stream, kOk);
        co_await relayDatagrams(stream, dest, (flags & 2) != 0);
      }
      stream.close();
    } catch (const std::exception&) {
    }
  }

  asio::awaitable<void> relayDatagrams(adapter::Stream& client, adapter::Socksaddr dest,
                                       bool addressed) {
    auto sock = std::make_shared<asio::ip::udp::socket>(
        io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::function<asio::awaitable<void>()> up = [&client, sock, dest,
                                                 addressed]() -> asio::awaitable<void> {
      adapter::StreamReader r(client, 70000);
      std::vector<uint8_t> payload;
      while (co_await r.fill(1, true)) {
        adapter::Socksaddr to = dest;
        if (addressed) to = co_await adapter::readSocksaddr(r);
        uint16_t len = co_await r.readU16();
        payload.resize(len);
        co_await r.readExact(payload.data(), len);
        if (!to.hasAddr() || !to.addr.is_loopback()) continue;
        co_await sock->async_send_to(asio::buffer(payload), {to.addr, to.port},
                                     asio::use_awaitable);
      }
    };
    std::function<asio::awaitable<void>()> down = [&client, sock,
                                                   addressed]() -> asio::awaitable<void> {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        asio::ip::udp::endpoint from;
        std::size_t n =
            co_await sock->async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
        std::vector<uint8_t> out;
        if (addressed) adapter::appendSocksaddr(out, adapter::Socksaddr::fromEndpoint(from));
        out.push_back(uint8_t(n >> 8));
        out.push_back(uint8_t(n));
        out.insert(out.end(), buf.begin(), buf.begin() + long(n));
        co_await client.writeAll(asio::buffer(out));
      }
    };
    std::function<void()> stop = [&client, sock] {
      client.close();
      boost::system::error_code ignored;
      sock->close(ignored);
    };
    co_await bothWays(client.executor(), up, down, stop);
  }

  asio::io_context& io_;
  asio::ip::tcp::acceptor streamAcceptor_;
  asio::io_context h2io_;
  H2TestServer h2_;
  std::thread h2thread_;
  std::set<adapter::Stream*> conns_;
  Seen seen_;
};

}  // namespace engine::testkit
