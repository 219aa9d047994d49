// A QUIC server for tests on the tests' shared QUIC server side, on loopback in the test's
// io_context: it echoes every bidirectional stream (bytes and end) and every datagram back to
// the client, or, given a responder, answers each stream's whole request once it ended with the
// responder's reply (a DNS over QUIC server, say). Header-only; used only by *_test.cpp files.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "engine/testing/quic_test_server.h"

namespace engine::testkit {

namespace quic_echo_detail {
struct NoConnState {};
struct StreamState {
  std::string request;  // with a responder: what came so far
};
}  // namespace quic_echo_detail

class QuicEchoServer final
    : public QuicTestServer<quic_echo_detail::NoConnState, quic_echo_detail::StreamState> {
 public:
  using Responder = std::function<std::string(const std::string& request)>;

  QuicEchoServer(boost::asio::io_context& io, const std::string& certPath,
                 const std::string& keyPath, std::string alpn, Responder respond = nullptr)
      : QuicTestServer(io, certPath, keyPath, std::move(alpn)), respond_(std::move(respond)) {
    start();
  }
  // Datagrams received so far, over all connections.
  std::size_t datagramsSeen() const { return datagramsSeen_; }

 private:
  void onStreamBytes(const ConnPtr& c, int64_t id, const uint8_t* data, std::size_t len,
                     bool fin) override {
    Stream& s = c->streams[id];
    if (respond_) {
      s.request.append(reinterpret_cast<const char*>(data), len);
      if (!fin) return;
      const std::string reply = respond_(s.request);
      s.queue(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
    } else {
      s.queue(data, len);
    }
    if (fin) s.fin = true;
  }
  void onDatagram(const ConnPtr& c, const uint8_t* data, std::size_t len) override {
    ++datagramsSeen_;
    c->datagrams.emplace_back(data, data + len);
  }

  Responder respond_;
  std::size_t datagramsSeen_ = 0;
};

}  // namespace engine::testkit
