// An engine instance for end-to-end tests of one outbound: a configuration text with a mixed
// inbound on loopback and the outbound, decoded, checked and built like any configuration, plus
// the engine's own socks outbound as the client that reaches the inbound (TCP and UDP). The
// instance runs on its own threads; the client on the test's io_context. Header-only.
#pragma once

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/testing/peers.h"
#include "engine/box.h"
#include "engine/crypto/hash.h"
#include "engine/option/codec.h"
#include "engine/protocol/dialer.h"
#include "engine/protocol/registry.h"
#include "engine/testing/box_config.h"

namespace engine::testkit {

namespace asio = boost::asio;

inline std::string sha256Hex(const std::string& data) {
  return crypto::toHex(crypto::sha256(crypto::asBytes(data)));
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An instance with a mixed inbound and `outbound`, logging to `logPath`, and the socks client
// that reaches its inbound; `threads` I/O threads (0: the instance's default).
class MixedInstance {
 public:
  MixedInstance(asio::io_context& io, const nlohmann::json& outbound, const std::string& logPath,
                const std::string& level = "warn", int threads = 0) {
    nlohmann::json document = {
        {"log", {{"level", level}, {"output", logPath}, {"timestamp", false}}},
        {"inbounds",
         {{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", port_}}}},
        {"outbounds", {outbound}}};
    auto decoded = option::decodeOptions(document.dump());
    if (!decoded) throw std::runtime_error(decoded.error().path + ": " + decoded.error().message);
    BoxOptions options;
    options.threads = threads;
    box_ = Box::create(*decoded, std::move(options));
    box_->start();
    ctx_.executor = io.get_executor();
    ctx_.registry = &protocol::builtinRegistry();
    protocol::installDialers(ctx_);
    nlohmann::json socks = {
        {"type", "socks"}, {"tag", "client"}, {"server", "127.0.0.1"}, {"server_port", port_}};
    client_ = ctx_.registry->outbound("socks")->factory(engine::testing::outboundFrom(socks), ctx_);
  }
  ~MixedInstance() { box_->close(); }
  adapter::Outbound& client() { return *client_; }

 private:
  uint16_t port_ = base::testing::freePort();
  std::shared_ptr<Box> box_;
  protocol::BuildContext ctx_;
  std::shared_ptr<adapter::Outbound> client_;
};

}  // namespace engine::testkit
