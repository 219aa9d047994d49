#include "engine/transport/quic/quic_packet_session.h"

#include <algorithm>
#include <cstring>

#include "engine/transport/quic/park.h"

namespace engine::transport {

namespace asio = boost::asio;

QuicPacketSession::QuicPacketSession(std::shared_ptr<QuicConnection> conn, std::string name)
    : conn_(std::move(conn)), name_(std::move(name)), readable_(conn_->executor()) {}

QuicPacketSession::~QuicPacketSession() { closed_ = true; }

adapter::Task<std::size_t> QuicPacketSession::readFrom(asio::mutable_buffer buf,
                                                       adapter::Socksaddr& from) {
  while (queue_.empty() && !closed_ && error_.empty()) co_await parkUntilWoken(readable_);
  if (queue_.empty()) {
    if (closed_) throw boost::system::system_error(asio::error::operation_aborted);
    throw boost::system::system_error(asio::error::connection_aborted, name_ + ": " + error_);
  }
  Packet p = std::move(queue_.front());
  queue_.pop_front();
  from = std::move(p.from);
  std::size_t n = std::min(p.payload.size(), buf.size());
  std::memcpy(buf.data(), p.payload.data(), n);
  co_return n;
}

void QuicPacketSession::close() noexcept {
  if (closed_) return;
  closed_ = true;
  onClose();
  readable_.cancel();
}

void QuicPacketSession::deliver(adapter::Socksaddr from, std::vector<uint8_t> payload) {
  if (closed_) return;
  if (queue_.size() >= kMaxQueued) queue_.pop_front();
  queue_.push_back({std::move(from), std::move(payload)});
  readable_.cancel();
}

void QuicPacketSession::end(const std::string& why) {
  error_ = why.empty() ? "the connection ended" : why;
  readable_.cancel();
}

void QuicPacketSession::checkWritable() const {
  if (closed_) throw boost::system::system_error(asio::error::operation_aborted);
  if (conn_->failed()) {
    throw boost::system::system_error(asio::error::connection_aborted,
                                      name_ + ": " + conn_->error());
  }
}

}  // namespace engine::transport
