// Helper of bench/tun/run.sh and bench/wireguard/run.sh.
//   source ADDRESS PORT BYTES        serve BYTES to every connection on ADDRESS:PORT, then close
//   engine FILE                      run an engine instance with the configuration in FILE until
//                                    terminated
//   fetch ADDRESS PORT BYTES STREAMS [SOCKS_PORT]
//                                    download BYTES over each of STREAMS parallel connections
//                                    (through the SOCKS5 proxy on 127.0.0.1:SOCKS_PORT if given)
//                                    and print the seconds it took and the bytes received
//   sink ADDRESS PORT                read every connection on ADDRESS:PORT to its end, then close
//   push ADDRESS PORT BYTES STREAMS [SOCKS_PORT]
//                                    upload BYTES over each of STREAMS parallel connections to a
//                                    sink, as fetch; done when the sink has closed each
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "engine/box.h"
#include "engine/option/codec.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

int source(const std::string& address, uint16_t port, std::size_t bytes) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address(address), port});
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto sock =
              std::make_shared<tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
          asio::co_spawn(
              io,
              [sock, bytes]() -> asio::awaitable<void> {
                std::vector<char> block(256 * 1024, 'x');
                std::size_t left = bytes;
                boost::system::error_code ec;
                while (left > 0 && !ec) {
                  std::size_t n = std::min(left, block.size());
                  co_await asio::async_write(*sock, asio::buffer(block.data(), n),
                                             asio::redirect_error(asio::use_awaitable, ec));
                  left -= n;
                }
                sock->shutdown(tcp::socket::shutdown_send, ec);
                char sink[256];
                co_await sock->async_read_some(asio::buffer(sink),
                                               asio::redirect_error(asio::use_awaitable, ec));
              },
              asio::detached);
        }
      },
      asio::detached);
  io.run();
  return 0;
}

int sink(const std::string& address, uint16_t port) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address(address), port});
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto sock =
              std::make_shared<tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
          asio::co_spawn(
              io,
              [sock]() -> asio::awaitable<void> {
                std::vector<char> buf(256 * 1024);
                boost::system::error_code ec;
                while (!ec)
                  co_await sock->async_read_some(asio::buffer(buf),
                                                 asio::redirect_error(asio::use_awaitable, ec));
                sock->close(ec);
              },
              asio::detached);
        }
      },
      asio::detached);
  io.run();
  return 0;
}

int engineMode(const std::string& file) {
  std::ifstream f(file);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto config = engine::option::decodeOptions(text);
  if (!config) throw std::runtime_error(config.error().message);
  auto box = engine::Box::create(*config, {});
  box->start();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  box->close();
  return 0;
}

// SOCKS5 without authentication, CONNECT to an IPv4 address.
asio::awaitable<void> socks5Connect(tcp::socket& s, const asio::ip::address_v4& target,
                                    uint16_t port) {
  std::array<unsigned char, 3> hello{5, 1, 0};
  co_await asio::async_write(s, asio::buffer(hello), asio::use_awaitable);
  std::array<unsigned char, 2> chosen{};
  co_await asio::async_read(s, asio::buffer(chosen), asio::use_awaitable);
  if (chosen[0] != 5 || chosen[1] != 0) throw std::runtime_error("SOCKS5 method refused");
  auto a = target.to_bytes();
  std::array<unsigned char, 10> req{5, 1, 0, 1};
  std::copy(a.begin(), a.end(), req.begin() + 4);
  req[8] = static_cast<unsigned char>(port >> 8);
  req[9] = static_cast<unsigned char>(port & 0xff);
  co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
  std::array<unsigned char, 10> reply{};
  co_await asio::async_read(s, asio::buffer(reply), asio::use_awaitable);
  if (reply[1] != 0) throw std::runtime_error("SOCKS5 connect failed");
}

// Downloads (fetch) or uploads (push) `bytes` over each of `streams` connections.
int transfer(bool upload, const std::string& address, uint16_t port, std::size_t bytes, int streams,
             uint16_t socksPort) {
  asio::io_context io;
  std::size_t total = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < streams; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          tcp::socket s(io);
          if (socksPort != 0) {
            co_await s.async_connect({asio::ip::make_address("127.0.0.1"), socksPort},
                                     asio::use_awaitable);
            co_await socks5Connect(s, asio::ip::make_address_v4(address), port);
          } else {
            co_await s.async_connect({asio::ip::make_address(address), port}, asio::use_awaitable);
          }
          std::vector<char> buf(256 * 1024, 'x');
          std::size_t got = 0;
          boost::system::error_code ec;
          if (upload) {
            while (got < bytes && !ec) {
              std::size_t n = std::min(bytes - got, buf.size());
              co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                         asio::redirect_error(asio::use_awaitable, ec));
              if (!ec) got += n;
            }
            s.shutdown(tcp::socket::shutdown_send, ec);
            // The sink closes once it has read everything.
            while (!ec)
              co_await s.async_read_some(asio::buffer(buf),
                                         asio::redirect_error(asio::use_awaitable, ec));
            if (ec != asio::error::eof) got = 0;
          }
          while (got < bytes && !ec) {
            got += co_await s.async_read_some(asio::buffer(buf),
                                              asio::redirect_error(asio::use_awaitable, ec));
          }
          total += got;
        },
        asio::detached);
  }
  io.run();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.4f %zu\n", seconds, total);
  return total >= bytes * static_cast<std::size_t>(streams) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "source" && argc == 5)
      return source(argv[2], uint16_t(std::stoi(argv[3])), std::stoull(argv[4]));
    if (mode == "engine" && argc == 3) return engineMode(argv[2]);
    if (mode == "sink" && argc == 4) return sink(argv[2], uint16_t(std::stoi(argv[3])));
    if ((mode == "fetch" || mode == "push") && (argc == 6 || argc == 7)) {
      return transfer(mode == "push", argv[2], uint16_t(std::stoi(argv[3])), std::stoull(argv[4]),
                      std::stoi(argv[5]), argc == 7 ? uint16_t(std::stoi(argv[6])) : uint16_t(0));
    }
    std::cerr << "usage: source ADDRESS PORT BYTES | sink ADDRESS PORT | engine FILE | "
                 "fetch|push ADDRESS PORT BYTES STREAMS [SOCKS_PORT]\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "tun_bench_driver: " << e.what() << "\n";
    return 1;
  }
}
