// Pieces for tests that drive the router straight, without an instance: two connected loopback
// sockets, and an outbound that hands out one prepared stream (header-only).
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/adapter/outbound.h"

namespace engine::testing {

// Two connected loopback sockets, the first on `io` (the router's side), the second on `peerIo`
// for the test's blocking reads and writes.
inline std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> socketPair(
    boost::asio::io_context& io, boost::asio::io_context& peerIo) {
  namespace asio = boost::asio;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket peer(peerIo);
  peer.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket mine(io);
  acceptor.accept(mine);
  return {std::move(mine), std::move(peer)};
}

// An outbound handing out one prepared stream; `dialed` tells that the router asked for it.
class OneStreamOutbound final : public adapter::Outbound {
 public:
  explicit OneStreamOutbound(adapter::StreamPtr s) : stream_(std::move(s)) {}
  const std::string& tag() const override { return tag_; }
  const std::string& type() const override { return tag_; }
  adapter::Task<adapter::StreamPtr> dialTcp(const adapter::Socksaddr&,
                                            const adapter::Metadata&) override {
    dialed = true;
    co_return std::move(stream_);
  }
  adapter::Task<adapter::PacketConnPtr> listenPacket(const adapter::Socksaddr&,
                                                     const adapter::Metadata&) override {
    throw std::runtime_error("no UDP");
  }
  std::atomic<bool> dialed{false};

 private:
  std::string tag_ = "direct";
  adapter::StreamPtr stream_;
};

}  // namespace engine::testing
