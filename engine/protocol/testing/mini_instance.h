// A minimal engine instance for end-to-end tests and benchmarks: a mixed inbound on loopback, a
// router without rules and one outbound, all built through the kinds registry from JSON entries.
// Header-only; not part of the engine library.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "engine/log/logger.h"
#include "engine/protocol/dialer.h"
#include "engine/protocol/registry.h"
#include "engine/testing/box_config.h"
#include "engine/route/connection_tracker.h"
#include "engine/route/router.h"
#include "engine/transport/tcp/tcp_stream.h"

namespace engine::testkit {

class MiniInstance {
 public:
  // `outbound` is an outbound entry ("type", "tag", ...); the mixed inbound listens on
  // 127.0.0.1:mixedPort.
  MiniInstance(boost::asio::io_context& io, const nlohmann::json& outbound, uint16_t mixedPort)
      : io_(io), resolver_(io.get_executor()) {
    auto ex = io.get_executor();
    log::LogSettings ls;
    ls.level = log::Level::kWarn;
    logger_ = std::make_shared<log::Logger>(ls);
    ctx_.executor = ex;
    ctx_.logger = logger_.get();
    ctx_.registry = &protocol::builtinRegistry();
    ctx_.resolver = &resolver_;
    ctx_.findOutbound = [this](const std::string& tag) {
      return outbound_ && outbound_->tag() == tag ? outbound_ : nullptr;
    };
    protocol::installDialers(ctx_);
    const auto* make = ctx_.registry->outbound(outbound.at("type").get<std::string>());
    if (!make) throw std::runtime_error("no factory for " + outbound.dump());
    outbound_ = make->factory(engine::testing::outboundFrom(outbound), ctx_);
    tracker_ = std::make_shared<route::ConnectionTracker>();
    route::RouterDeps deps;
    deps.logger = logger_;
    deps.tracker = tracker_;
    deps.limits = ctx_.limits;
    deps.findOutbound = ctx_.findOutbound;
    deps.firstOutbound = [this] { return outbound_; };
    deps.resolver = &resolver_;
    router_ = std::make_unique<route::Router>(route::RouterSettings{}, std::move(deps));
    ctx_.router = router_.get();
    nlohmann::json in = {{"type", "mixed"},
                         {"tag", "mixed-in"},
                         {"listen", "127.0.0.1"},
                         {"listen_port", mixedPort}};
    inbound_ = ctx_.registry->inbound("mixed")->factory(engine::testing::inboundFrom(in), ctx_);
    outbound_->start();
    inbound_->start();
  }
  // Interrupts the connections still relayed and lets their coroutines finish before the
  // router they use goes away.
  ~MiniInstance() {
    inbound_->close();
    tracker_->closeAll();
    for (int i = 0; i < 200 && tracker_->count() > 0; ++i) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(10));
    }
    io_.restart();
    io_.poll();
    outbound_->close();
  }

 private:
  boost::asio::io_context& io_;
  protocol::SystemResolver resolver_;
  std::shared_ptr<log::Logger> logger_;
  protocol::BuildContext ctx_;
  std::shared_ptr<adapter::Outbound> outbound_;
  std::shared_ptr<route::ConnectionTracker> tracker_;
  std::unique_ptr<route::Router> router_;
  std::shared_ptr<adapter::Inbound> inbound_;
};

// Opens a SOCKS5 CONNECT through the proxy at 127.0.0.1:proxyPort to 127.0.0.1:targetPort.
inline boost::asio::awaitable<adapter::StreamPtr> socks5Connect(uint16_t proxyPort,
                                                                uint16_t targetPort) {
  namespace asio = boost::asio;
  auto proxy = adapter::Socksaddr::fromHostPort("127.0.0.1", proxyPort);
  auto sock = co_await transport::connectTcp(proxy, std::chrono::seconds(5));
  uint8_t hello[] = {5, 1, 0};
  co_await asio::async_write(sock, asio::buffer(hello), asio::use_awaitable);
  uint8_t choice[2];
  co_await asio::async_read(sock, asio::buffer(choice), asio::use_awaitable);
  uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(targetPort >> 8), uint8_t(targetPort)};
  co_await asio::async_write(sock, asio::buffer(req), asio::use_awaitable);
  uint8_t reply[10];
  co_await asio::async_read(sock, asio::buffer(reply), asio::use_awaitable);
  if (choice[1] != 0 || reply[1] != 0) throw std::runtime_error("SOCKS5 request refused");
  co_return std::make_unique<transport::TcpStream>(std::move(sock));
}

}  // namespace engine::testkit
