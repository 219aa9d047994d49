// A UDP peer on loopback that reads every datagram and answers none: a QUIC server that never
// answers a handshake. It counts what it read and from how many sockets it came (each QUIC
// connection a client opens sends from a socket of its own). It runs on a thread of its own.
// Header-only; used only by *_test.cpp files.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace engine::testing {

class DroppingUdpPeer {
 public:
  DroppingUdpPeer() : socket_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    receive();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DroppingUdpPeer() {
    io_.stop();
    thread_.join();
  }
  DroppingUdpPeer(const DroppingUdpPeer&) = delete;
  DroppingUdpPeer& operator=(const DroppingUdpPeer&) = delete;

  uint16_t port() const { return socket_.local_endpoint().port(); }
  int datagrams() const { return datagrams_; }
  // The distinct sending addresses and ports seen so far.
  std::size_t senders() const {
    std::lock_guard lock(mu_);
    return senders_.size();
  }

 private:
  void receive() {
    socket_.async_receive_from(boost::asio::buffer(buf_), from_,
                               [this](boost::system::error_code ec, std::size_t) {
                                 if (ec) return;
                                 {
                                   std::lock_guard lock(mu_);
                                   senders_.insert(from_);
                                 }
                                 ++datagrams_;
                                 receive();
                               });
  }

  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint from_;
  char buf_[4096];
  mutable std::mutex mu_;
  std::set<boost::asio::ip::udp::endpoint> senders_;
  std::atomic<int> datagrams_{0};
  std::thread thread_;
};

}  // namespace engine::testing
