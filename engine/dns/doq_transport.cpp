// DNS over QUIC: every query on a stream of its own, on one QUIC connection (ALPN "doq") kept
// open between queries. Each message travels with a two-byte length before it; the query goes
// with message ID 0, and the answer gets the query's ID back.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "engine/exec/async.h"
#include "engine/exec/coro_warnings.h"
#include "engine/dns/channel.h"
#include "engine/dns/transport.h"
#include "engine/dns/quic_server.h"
#include "engine/dns/transport_support.h"
#include "engine/transport/quic/quic_connection.h"
#include "engine/transport/quic/quic_stream.h"

namespace engine::dns {

namespace asio = boost::asio;
using adapter::Task;

namespace {

// The connection and its streams live on its strand; exchanges from any thread run there.
class QuicDnsTransport final : public Transport {
 public:
  QuicDnsTransport(RemoteServer s, TlsConfigPtr tls)
      : s_(std::move(s)), server_(s_, std::move(tls), "doq") {}
  ~QuicDnsTransport() override { close(); }

  Task<Message> exchange(const Message& q) override {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await asio::co_spawn(server_.strand(ex), onStrand(q), asio::use_awaitable);
  }

  void close() noexcept override { server_.close(); }

 private:
  Task<Message> onStrand(Message q) {
    auto ex = co_await asio::this_coro::executor;
    const auto until = std::chrono::steady_clock::now() + s_.timeout;
    std::unique_ptr<transport::QuicStream> stream;
    bool timedOut = false;
    adapter::Deadline deadline(ex, s_.timeout, [&] {
      timedOut = true;
      if (stream) stream->close();
    });
    try {
      auto link = co_await server_.get(until);
      stream = co_await transport::QuicStream::open(link.quic);
      Message sent = q;
      sent.id = 0;
      std::string wire = serializeMessage(sent);
      if (wire.size() > 0xffff) throw std::runtime_error("the query is too large");
      wire.insert(0, {char(wire.size() >> 8), char(wire.size() & 0xff)});
      co_await stream->writeAll(asio::buffer(wire));
      co_await stream->shutdownWrite();
      std::string answer;
      char buf[4096];
      std::size_t want = 2;
      while (answer.size() < want) {
        std::size_t n = co_await stream->readSome(asio::buffer(buf));
        if (n == 0) throw std::runtime_error("the answer ended early");
        answer.append(buf, n);
        if (want == 2 && answer.size() >= 2) {
          want = 2 + (std::size_t(uint8_t(answer[0])) << 8 | uint8_t(answer[1]));
        }
      }
      deadline.cancel();
      Message m = checkAnswer(s_, sent, std::string_view(answer).substr(2, want - 2));
      m.id = q.id;
      co_return m;
    } catch (...) {
      deadline.cancel();
      throw currentServerError(s_, timedOut || deadline.expired());
    }
  }

  RemoteServer s_;
  QuicServerConnection server_;
};

}  // namespace

TransportPtr makeQuicTransport(RemoteServer server, TlsConfigPtr tls) {
  return std::make_shared<QuicDnsTransport>(std::move(server), std::move(tls));
}

}  // namespace engine::dns
