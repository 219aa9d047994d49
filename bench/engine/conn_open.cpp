// Opens N connections to a local target of its own, directly, through a SOCKS5 proxy (CONNECT)
// or through a plain TCP relay that forwards to the target, PARALLEL at a time; each sends a
// request of BYTES, reads an answer of BYTES and closes. Prints the elapsed milliseconds and the
// 50th and 99th percentile of one connection's time (ms). A failed connection ends the program at
// once with a message; run.sh bounds its time with timeout(1).
//   engine_conn_open N [--parallel P] [--bytes B] [--socks PORT] [--relay PORT] [--target PORT]
// --relay connects to PORT as if it were the target (which then listens on the fixed --target
// port the relay forwards to). Defaults: one at a time, one byte each way.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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
  std::_Exit(1);  // the server threads may be blocked in accept: do not wait for them
}

struct Settings {
  int n = 0;
  int parallel = 1;
  std::size_t bytes = 1;
  uint16_t socks = 0, relay = 0, target = 0;
};

void openOne(const Settings& s, uint16_t target, std::vector<char>& buf, int i) {
  asio::io_context io;
  tcp::socket c(io);
  const uint16_t first = s.socks ? s.socks : s.relay ? s.relay : target;
  c.connect({asio::ip::make_address("127.0.0.1"), first});
  c.set_option(tcp::no_delay(true));
  if (s.socks) {
    // Greeting and request in two steps: some servers read only the greeting at first.
    asio::write(c, asio::buffer("\x05\x01\x00", 3));
    char choice[2];
    asio::read(c, asio::buffer(choice, 2));
    std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    req.push_back(static_cast<char>(target >> 8));
    req.push_back(static_cast<char>(target & 0xff));
    asio::write(c, asio::buffer(req));
    char reply[10];
    asio::read(c, asio::buffer(reply, 10));
    if (reply[1] != 0) die("refused by the proxy", i);
  }
  asio::write(c, asio::buffer(buf.data(), s.bytes));
  asio::read(c, asio::buffer(buf.data(), s.bytes));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(
        stderr,
        "usage: engine_conn_open N [--parallel P] [--bytes B] [--socks PORT] [--relay PORT] "
        "[--target PORT]\n");
    return 2;
  }
  Settings s;
  s.n = std::atoi(argv[1]);
  for (int a = 2; a + 1 < argc; a += 2) {
    const std::string k = argv[a];
    const long v = std::atol(argv[a + 1]);
    if (k == "--parallel")
      s.parallel = static_cast<int>(std::max(1L, v));
    else if (k == "--bytes")
      s.bytes = static_cast<std::size_t>(std::max(1L, v));
    else if (k == "--socks")
      s.socks = static_cast<uint16_t>(v);
    else if (k == "--relay")
      s.relay = static_cast<uint16_t>(v);
    else if (k == "--target")
      s.target = static_cast<uint16_t>(v);
    else {
      std::fprintf(stderr, "engine_conn_open: unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (argc == 3)
    s.socks = static_cast<uint16_t>(std::atol(argv[2]));  // the older form: N PROXY_PORT

  // The target: as many threads as clients at once, each serving connections one after another.
  asio::io_context serverIo;
  tcp::acceptor acceptor(serverIo, {asio::ip::make_address("127.0.0.1"), s.target}, true);
  acceptor.listen(4096);
  const uint16_t target = acceptor.local_endpoint().port();
  std::atomic<int> toServe{s.n};
  std::vector<std::thread> servers;
  for (int t = 0; t < s.parallel; ++t) {
    servers.emplace_back([&] {
      std::vector<char> buf(s.bytes);
      while (toServe.fetch_sub(1) > 0) {
        // The threads share the listening socket: each accepts with the plain system call.
        int fd = ::accept(acceptor.native_handle(), nullptr, nullptr);
        if (fd < 0) die(std::strerror(errno), -1);
        boost::system::error_code ec;
        tcp::socket c(serverIo, tcp::v4(), fd);
        c.set_option(tcp::no_delay(true), ec);
        asio::read(c, asio::buffer(buf), ec);
        if (!ec) asio::write(c, asio::buffer(buf), ec);
      }
    });
  }

  std::vector<double> took(static_cast<std::size_t>(s.n));
  std::atomic<int> next{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int t = 0; t < s.parallel; ++t) {
    clients.emplace_back([&] {
      std::vector<char> buf(s.bytes, 'x');
      for (int i = next++; i < s.n; i = next++) {
        auto t0 = std::chrono::steady_clock::now();
        try {
          openOne(s, target, buf, i);
        } catch (const std::exception& e) {
          die(e.what(), i);
        }
        took[static_cast<std::size_t>(i)] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
      }
    });
  }
  for (auto& c : clients) c.join();
  auto ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  for (auto& t : servers) t.join();
  std::sort(took.begin(), took.end());
  auto at = [&](double q) {
    return took.empty() ? 0.0 : took[static_cast<std::size_t>(q * (took.size() - 1))];
  };
  std::printf("%.1f %.3f %.3f\n", ms, at(0.5), at(0.99));
  return 0;
}
