// Test helpers for the protocol tests: in-process echo servers, round trips through an outbound,
// running a coroutine to completion and test certificates. Temporary directories, ports and peer
// processes come from base/testing/peers.h. Header-only; used only by *_test.cpp files.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/testing/peers.h"
#include "engine/crypto/hash.h"

namespace engine::testkit {

namespace asio = boost::asio;

// The engine's shared test support, under the names these tests use.
using base::testing::programExists;
using base::testing::waitForTcpPort;
using PeerProcess = base::testing::Process;

// Runs `task` on `io` until it finishes and returns its result (or rethrows).
template <typename T>
T runTask(asio::io_context& io, asio::awaitable<T> task) {
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.run_one_for(std::chrono::seconds(30)) == 0 &&
        f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      throw std::runtime_error("test task stalled");
    }
  }
  return f.get();
}

// Echo servers on loopback, served by the same io_context as the test.
inline uint16_t startTcpEcho(asio::io_context& io) {
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
      io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(
      io,
      [acceptor]() -> asio::awaitable<void> {
        for (;;) {
          auto sock = std::make_shared<asio::ip::tcp::socket>(
              co_await acceptor->async_accept(asio::use_awaitable));
          asio::co_spawn(
              acceptor->get_executor(),
              [sock]() -> asio::awaitable<void> {
                std::vector<char> buf(65536);
                try {
                  for (;;) {
                    std::size_t n =
                        co_await sock->async_read_some(asio::buffer(buf), asio::use_awaitable);
                    co_await asio::async_write(*sock, asio::buffer(buf.data(), n),
                                               asio::use_awaitable);
                  }
                } catch (...) {
                }
                boost::system::error_code ec;
                sock->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
              },
              asio::detached);
        }
      },
      asio::detached);
  return acceptor->local_endpoint().port();
}

inline uint16_t startUdpEcho(asio::io_context& io) {
  auto sock = std::make_shared<asio::ip::udp::socket>(
      io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(
      io,
      [sock]() -> asio::awaitable<void> {
        std::vector<char> buf(65536);
        for (;;) {
          asio::ip::udp::endpoint from;
          std::size_t n =
              co_await sock->async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
          co_await sock->async_send_to(asio::buffer(buf.data(), n), from, asio::use_awaitable);
        }
      },
      asio::detached);
  return sock->local_endpoint().port();
}

inline std::string randomText(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x);
  }
  return s;
}

}  // namespace engine::testkit

#include "engine/adapter/outbound.h"
#include "engine/adapter/stream.h"

namespace engine::testkit {

inline adapter::Socksaddr loopback(uint16_t port) {
  return adapter::Socksaddr::fromHostPort("127.0.0.1", port);
}

// Writes `data` through `stream` while reading the same number of bytes back (an echo peer).
inline asio::awaitable<std::string> echoThrough(adapter::Stream& stream, std::string data) {
  auto ex = co_await asio::this_coro::executor;
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(
      ex,
      [&stream, &data]() -> asio::awaitable<void> {
        std::size_t pos = 0;
        while (pos < data.size()) {
          std::size_t n = std::min<std::size_t>(data.size() - pos, 50000);
          co_await stream.writeAll(asio::buffer(data.data() + pos, n));
          pos += n;
        }
      },
      [&](std::exception_ptr e) {
        error = e;
        done = true;
      });
  std::string got;
  std::vector<char> buf(70000);
  while (got.size() < data.size()) {
    std::size_t n = co_await stream.readSome(asio::buffer(buf));
    if (n == 0) break;
    got.append(buf.data(), n);
  }
  while (!done) co_await asio::post(ex, asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  co_return got;
}

// `payload` through a TCP stream that `out` opens to `dest`, an echoing peer: the bytes that
// came back.
inline std::string tcpEchoThrough(asio::io_context& io, adapter::Outbound& out,
                                  adapter::Socksaddr dest, const std::string& payload) {
  return runTask(io, [&]() -> asio::awaitable<std::string> {
    // Named arguments: GCC 12 mishandles non-trivial temporaries inside co_await expressions.
    adapter::Metadata md;
    auto stream = co_await out.dialTcp(dest, md);
    co_return co_await echoThrough(*stream, payload);
  }());
}

// One datagram through `out` to `dest`, an answering peer: the reply and the address it came
// from.
inline std::pair<std::string, adapter::Socksaddr> udpEchoThrough(asio::io_context& io,
                                                                 adapter::Outbound& out,
                                                                 adapter::Socksaddr dest,
                                                                 const std::string& datagram) {
  return runTask(io, [&]() -> asio::awaitable<std::pair<std::string, adapter::Socksaddr>> {
    adapter::Metadata md;
    auto conn = co_await out.listenPacket(dest, md);
    co_await conn->writeTo(asio::buffer(datagram), dest);
    std::string got(2048, '\0');
    adapter::Socksaddr sender;
    std::size_t n = co_await conn->readFrom(asio::buffer(got), sender);
    got.resize(n);
    co_return std::pair{got, sender};
  }());
}

}  // namespace engine::testkit

namespace engine::testkit {

// A self-signed certificate for `name` (also valid for 127.0.0.1), made with the openssl tool.
struct TestCertificate {
  std::string certPath, keyPath, certPem;
};

inline TestCertificate makeCertificate(const base::testing::TempDir& dir, const std::string& name) {
  TestCertificate c{(dir.path() / "cert.pem").string(), (dir.path() / "key.pem").string(), {}};
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
      " -subj /CN=" +
      name + " -addext subjectAltName=DNS:" + name + ",IP:127.0.0.1 -keyout " + c.keyPath +
      " -out " + c.certPath + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
  std::ifstream f(c.certPath);
  c.certPem.assign(std::istreambuf_iterator<char>(f), {});
  return c;
}

// The "certificate_public_key_sha256" value that pins the key of the PEM certificate: base64 of
// the SHA-256 of its DER SubjectPublicKeyInfo.
inline std::string publicKeyPin(const std::string& certPem) {
  BIO* bio = BIO_new_mem_buf(certPem.data(), int(certPem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) throw std::runtime_error("publicKeyPin: not a PEM certificate");
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  X509_free(cert);
  if (len <= 0) throw std::runtime_error("publicKeyPin: no public key");
  auto h = crypto::sha256(std::span(der, std::size_t(len)));
  OPENSSL_free(der);
  return base::base64Encode(h);
}

// The SHA-256 of the PEM certificate's whole DER form as `openssl x509 -fingerprint -sha256`
// prints it: upper-case hexadecimal pairs joined by colons.
inline std::string certificatePin(const std::string& certPem) {
  BIO* bio = BIO_new_mem_buf(certPem.data(), int(certPem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) throw std::runtime_error("certificatePin: not a PEM certificate");
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  X509_free(cert);
  if (len <= 0) throw std::runtime_error("certificatePin: no DER form");
  auto h = crypto::sha256(std::span(der, std::size_t(len)));
  OPENSSL_free(der);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : h) {
    if (!out.empty()) out += ':';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace engine::testkit
