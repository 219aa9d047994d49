// Helper of bench/quic/run.sh: the engine's QUIC proxy test servers as processes of their own.
//   hysteria2 CERT KEY PASSWORD        a Hysteria2 server
//   tuic CERT KEY UUID PASSWORD        a TUIC version 5 server
// Each listens on a free port of 127.0.0.1, prints it on a line of its own and serves until
// terminated; the streams it accepts go to the loopback destinations they name.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>

#include "base/uuid.h"
#include "engine/protocol/tuic/tuic_wire.h"
#include "engine/testing/hysteria2_test_server.h"
#include "engine/testing/tuic_test_server.h"

namespace asio = boost::asio;

namespace {

template <class Server>
int serve(const std::string& cert, const std::string& key, typename Server::Options options) {
  asio::io_context io;
  Server server(io, cert, key, std::move(options));
  std::printf("%u\n", unsigned(server.port()));
  std::fflush(stdout);
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "hysteria2" && argc == 5) {
      return serve<engine::testkit::Hysteria2TestServer>(argv[2], argv[3], {argv[4], ""});
    }
    if (mode == "tuic" && argc == 6) {
      auto uuid = base::parseUuid(argv[4]);
      if (!uuid) throw std::invalid_argument("not a UUID");
      return serve<engine::testkit::TuicTestServer>(argv[2], argv[3],
                                                    {{uuid->begin(), uuid->end()}, argv[5]});
    }
    std::cerr << "usage: hysteria2 CERT KEY PASSWORD | tuic CERT KEY UUID PASSWORD\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "quic_bench_servers: " << e.what() << "\n";
    return 1;
  }
}
