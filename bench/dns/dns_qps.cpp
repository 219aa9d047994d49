// A DNS load generator for the whole-process benchmark (run.sh): keeps WINDOW queries in flight
// over one UDP socket to 127.0.0.1:PORT until COUNT have been answered or nothing has come back
// for a second, then prints "QUERIES_PER_SECOND ANSWERED LOST". Names cycle through NAMES
// distinct names under bench.test.
//   dns_qps PORT COUNT WINDOW NAMES
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// A recursive A query with id `id` for "n<k>.bench.test".
std::string query(uint16_t id, int k) {
  std::string q = {char(id >> 8), char(id & 0xFF), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::string label = "n" + std::to_string(k);
  q += char(label.size()) + label +
       "\x05"
       "bench"
       "\x04"
       "test";
  q += std::string("\x00\x00\x01\x00\x01", 5);
  return q;
}

struct Run {
  Run(asio::io_context& io, udp::endpoint to, long count, int window, int names)
      : socket(io, udp::endpoint(udp::v4(), 0)),
        timer(io),
        to(to),
        count(count),
        window(window),
        names(names) {}

  void start() {
    began = std::chrono::steady_clock::now();
    for (int i = 0; i < window && sent < count; ++i) sendOne();
    receive();
    watch();
  }
  void sendOne() {
    std::string q = query(uint16_t(sent), int(sent % names));
    ++sent;
    socket.send_to(asio::buffer(q), to);
  }
  void receive() {
    socket.async_receive(asio::buffer(buf), [this](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      if (n >= 12 && (uint8_t(buf[2]) & 0x80)) {
        ++answered;
        last = std::chrono::steady_clock::now();
        if (answered >= count) {
          finish();
          return;
        }
        if (sent < count) sendOne();
      }
      receive();
    });
  }
  // Ends the run when answers stop for a second (lost datagrams).
  void watch() {
    timer.expires_after(std::chrono::milliseconds(200));
    timer.async_wait([this](boost::system::error_code ec) {
      if (ec || done) return;
      auto quiet = std::chrono::steady_clock::now() - (answered ? last : began);
      if (quiet > std::chrono::seconds(1)) {
        finish();
        return;
      }
      // Lost datagrams shrink the window; top it up so the run does not stall.
      while (sent - answered < window && sent < count) sendOne();
      watch();
    });
  }
  void finish() {
    done = true;
    auto end = answered ? last : std::chrono::steady_clock::now();
    double secs = std::chrono::duration<double>(end - began).count();
    std::printf("%.0f %ld %ld\n", secs > 0 ? double(answered) / secs : 0.0, answered,
                sent - answered);
    boost::system::error_code ec;
    socket.close(ec);
    timer.cancel();
  }

  udp::socket socket;
  asio::steady_timer timer;
  udp::endpoint to;
  long count, sent = 0, answered = 0;
  int window, names;
  bool done = false;
  char buf[4096];
  std::chrono::steady_clock::time_point began, last;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: dns_qps PORT COUNT WINDOW NAMES\n");
    return 2;
  }
  asio::io_context io;
  udp::endpoint to(asio::ip::make_address("127.0.0.1"), uint16_t(std::atoi(argv[1])));
  Run run(io, to, std::atol(argv[2]), std::max(1, std::atoi(argv[3])),
          std::max(1, std::atoi(argv[4])));
  run.start();
  io.run();
  return run.answered > 0 ? 0 : 1;
}
