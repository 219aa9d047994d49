// Opens N connections one after another to a local target of its own, directly or through a
// SOCKS5 proxy (CONNECT, then one byte each way), and prints the elapsed milliseconds. A failed
// connection ends the program at once with a message; run.sh bounds its time with timeout(1).
//   engine_conn_open N [PROXY_PORT]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

[[noreturn]] void die(const char* what, int i) {
  std::fprintf(stderr, "engine_conn_open: connection %d: %s\n", i, what);
  std::fflush(stderr);
  std::_Exit(1);  // the server thread may be blocked in accept: do not wait for it
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: engine_conn_open N [PROXY_PORT]\n");
    return 2;
  }
  int n = std::atoi(argv[1]);
  int proxy = argc > 2 ? std::atoi(argv[2]) : 0;
  asio::io_context serverIo;
  tcp::acceptor acceptor(serverIo, {asio::ip::make_address("127.0.0.1"), 0});
  uint16_t target = acceptor.local_endpoint().port();
  std::thread server([&] {
    for (int i = 0; i < n; ++i) {
      tcp::socket s(serverIo);
      boost::system::error_code ec;
      acceptor.accept(s, ec);
      if (ec) die(ec.message().c_str(), i);
      char c;
      asio::read(s, asio::buffer(&c, 1), ec);
      if (!ec) asio::write(s, asio::buffer(&c, 1), ec);
    }
  });
  asio::io_context io;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) try {
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(proxy ? proxy : target)});
    if (proxy) {
      // Greeting and request in two steps: some servers read only the greeting at first.
      asio::write(s, asio::buffer("\x05\x01\x00", 3));
      char choice[2];
      asio::read(s, asio::buffer(choice, 2));
      std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
      req.push_back(static_cast<char>(target >> 8));
      req.push_back(static_cast<char>(target & 0xff));
      asio::write(s, asio::buffer(req));
      char reply[10];
      asio::read(s, asio::buffer(reply, 10));
      if (reply[1] != 0) die("refused by the proxy", i);
    }
    char c = 'x';
    asio::write(s, asio::buffer(&c, 1));
    asio::read(s, asio::buffer(&c, 1));
  } catch (const std::exception& e) {
    die(e.what(), i);
  }
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  server.join();
  std::printf("%.1f\n", ms);
  return 0;
}
