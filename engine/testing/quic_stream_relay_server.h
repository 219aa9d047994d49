// The server side of the "quic" stream transport for tests, on the tests' QUIC server
// (quic_test_server.h), ALPN "h3": every bidirectional stream a client opens is carried as it is
// to one loopback TCP backend (a proxy protocol's test server, which does the protocol's side),
// both ways, each end of a direction passed on. It counts the handshakes and streams it took.
// Header-only; used only by *_test.cpp files.
#pragma once

#include <atomic>

#include "engine/testing/quic_test_server.h"

namespace engine::testkit {

namespace quic_relay {
struct Nothing {};
}  // namespace quic_relay

class QuicStreamRelayServer final
    : public QuicTestServer<quic_relay::Nothing, quic_relay::Nothing> {
 public:
  struct Options {
    uint16_t backend;  // the TCP port on 127.0.0.1 every stream goes to
  };

  QuicStreamRelayServer(boost::asio::io_context& io, const std::string& certPath,
                        const std::string& keyPath, Options options)
      : QuicTestServer(io, certPath, keyPath, "h3"),
        backend_(boost::asio::ip::make_address("127.0.0.1"), options.backend) {
    start();
  }
  std::size_t handshakes() const { return handshakes_; }
  std::size_t streams() const { return streams_; }

 private:
  void onHandshakeCompleted(Conn&) override { ++handshakes_; }
  void onStreamBytes(const ConnPtr& c, int64_t id, const uint8_t* data, std::size_t len,
                     bool fin) override {
    if ((id & 0x2) != 0) return;  // unidirectional streams carry nothing here
    if (!c->streams[id].remote) {
      ++streams_;
      relayTcp(c, id, backend_, [](const std::string&) { return std::vector<uint8_t>{}; });
    }
    toRemote(c, id, data, len, fin);
  }

  boost::asio::ip::tcp::endpoint backend_;
  std::atomic<std::size_t> handshakes_{0}, streams_{0};
};

}  // namespace engine::testkit
