// A TLS server on loopback for tests of the engine's TLS clients (an HTTPS proxy, an https test
// URL): it takes one connection at a time, reads one request head, remembers it and the server
// name the client sent, writes a fixed reply, then echoes what follows until the client closes.
// Header-only; not part of the engine library.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <string>
#include <thread>

#include "engine/transport/testing/test_peers.h"

namespace engine::testkit {

class TlsHeadServer {
 public:
  TlsHeadServer(const TestCertificate& cert, std::string reply)
      : reply_(std::move(reply)),
        ctx_(boost::asio::ssl::context::tls_server),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    ctx_.use_certificate_chain_file(cert.certPath);
    ctx_.use_private_key_file(cert.keyPath, boost::asio::ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsHeadServer() {
    // A blocked accept() does not wake on close from another thread: connect once instead.
    stop_ = true;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  std::string lastHead() const {
    std::lock_guard lock(mutex_);
    return head_;
  }
  std::string lastServerName() const {
    std::lock_guard lock(mutex_);
    return serverName_;
  }

 private:
  void serve() {
    namespace asio = boost::asio;
    while (true) {
      asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      try {
        asio::ssl::stream<asio::ip::tcp::socket&> tls(s, ctx_);
        tls.handshake(asio::ssl::stream_base::server);
        const char* sni = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
        asio::streambuf buf;
        std::size_t headLen = asio::read_until(tls, buf, "\r\n\r\n");
        std::string all(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
        {
          std::lock_guard lock(mutex_);
          head_ = all.substr(0, headLen);
          serverName_ = sni ? sni : "";
        }
        asio::write(tls, asio::buffer(reply_));
        std::string rest = all.substr(headLen);
        if (!rest.empty()) asio::write(tls, asio::buffer(rest));
        char chunk[16384];
        while (true) {
          std::size_t n = tls.read_some(asio::buffer(chunk), ec);
          if (ec) break;
          asio::write(tls, asio::buffer(chunk, n), ec);
          if (ec) break;
        }
      } catch (const std::exception&) {
      }
    }
  }

  std::string reply_;
  boost::asio::io_context io_;
  boost::asio::ssl::context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string head_, serverName_;
  std::thread thread_;
};

}  // namespace engine::testkit
