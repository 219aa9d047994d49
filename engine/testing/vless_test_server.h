// A small VLESS server for tests where the Debian v2ray cannot serve (the packet encodings): it
// listens on loopback, reads the request (version 0, the user id, add-ons, command and, but for
// command 3, the port-first destination), answers version 0 without add-ons, and hands the rest
// of the connection to a `Serve` function. A wrong user id closes the connection. Header-only;
// runs on the test's io_context.
#pragma once

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <functional>
#include <memory>

#include "engine/wire/socksaddr_wire.h"
#include "engine/wire/stream_reader.h"
#include "engine/crypto/bytes.h"
#include "engine/transport/tcp/tcp_stream.h"

namespace engine::testkit {

namespace asio = boost::asio;

struct VlessRequest {
  uint8_t command = 0;  // 1 TCP, 2 UDP, 3 mux
  adapter::Socksaddr destination;
};

class VlessTestServer {
 public:
  using Serve = std::function<asio::awaitable<void>(const VlessRequest&, adapter::Stream&)>;

  VlessTestServer(asio::io_context& io, const std::string& uuid, Serve serve)
      : uuid_(crypto::parseUuid(uuid)),
        serve_(std::move(serve)),
        acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, accept(), asio::detached);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int requests() const { return requests_; }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(acceptor_.get_executor(), serveOne(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serveOne(asio::ip::tcp::socket socket) {
    auto tcp = std::make_unique<transport::TcpStream>(std::move(socket));
    auto* raw = tcp.get();
    try {
      adapter::StreamReader reader(*raw, 4096);
      co_await reader.fill(18);
      if (reader.data()[0] != 0 || std::memcmp(reader.data() + 1, uuid_.data(), 16) != 0) {
        raw->close();
        co_return;
      }
      std::size_t addons = reader.data()[17];
      co_await reader.fill(18 + addons + 1);
      VlessRequest request;
      request.command = reader.data()[18 + addons];
      reader.consume(19 + addons);
      if (request.command != 3) {
        co_await reader.fill(4);
        std::size_t need = reader.data()[2] == 1   ? 7
                           : reader.data()[2] == 3 ? 19
                                                   : 4 + reader.data()[3];
        co_await reader.fill(need);
        std::size_t used = 0;
        auto dest = adapter::parsePortAddr(std::span(reader.data(), need), used);
        if (!dest) throw std::runtime_error("bad destination");
        request.destination = *dest;
        reader.consume(used);
      }
      ++requests_;
      uint8_t response[2] = {0, 0};
      co_await raw->writeAll(asio::buffer(response));
      adapter::PrefixedStream stream(reader.takeBuffered(), std::move(tcp));
      co_await serve_(request, stream);
      stream.close();
    } catch (const std::exception&) {
      if (tcp) tcp->close();
    }
  }

  crypto::Bytes uuid_;
  Serve serve_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<int> requests_{0};
};

}  // namespace engine::testkit
