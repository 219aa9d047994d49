// The receive side of a UDP flow carried in a QUIC connection (a proxy protocol's UDP session):
// the protocol hands over each whole packet it received for the flow with deliver(), and the
// end of the connection with end(); readFrom() gives them out in order. A reader that falls far
// behind loses the oldest packets, as a socket buffer would. The protocol adds writeTo() and
// what closing the session tells the server (onClose()).
//
// Threads: as its connection's (its executor).
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/stream.h"
#include "engine/transport/quic/quic_connection.h"

namespace engine::transport {

class QuicPacketSession : public adapter::PacketConn {
 public:
  static constexpr std::size_t kMaxQueued = 512;

  // `name` prefixes the errors ("<type>[<tag>]").
  QuicPacketSession(std::shared_ptr<QuicConnection> conn, std::string name);
  ~QuicPacketSession() override;

  boost::asio::any_io_executor executor() override { return conn_->executor(); }
  adapter::Task<std::size_t> readFrom(boost::asio::mutable_buffer buf,
                                      adapter::Socksaddr& from) override;
  // Calls onClose() the first time; pending reads end.
  void close() noexcept override;

  void deliver(adapter::Socksaddr from, std::vector<uint8_t> payload);
  void end(const std::string& why);

 protected:
  virtual void onClose() noexcept {}
  // Throws when the session is closed or its connection failed (the error names why).
  void checkWritable() const;
  QuicConnection& connection() { return *conn_; }
  const std::string& name() const { return name_; }
  bool closed() const { return closed_; }

 private:
  struct Packet {
    adapter::Socksaddr from;
    std::vector<uint8_t> payload;
  };
  std::shared_ptr<QuicConnection> conn_;
  std::string name_;
  std::deque<Packet> queue_;
  boost::asio::steady_timer readable_;
  bool closed_ = false;
  std::string error_;
};

}  // namespace engine::transport
