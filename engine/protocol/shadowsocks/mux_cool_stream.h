// One stream in the multiplexed framing the v2ray-plugin server always speaks: every frame is a
// 2-byte metadata length, the metadata (session id, status, option; a new session adds the
// network, port and address of its target) and, when the option says so, a 2-byte length and
// that many data bytes. This client opens one session (id 1) per connection: the first write
// opens it with its data, later writes keep it; reading yields the data of that session until
// the server ends it.
#pragma once

#include "engine/wire/socksaddr.h"
#include "engine/adapter/stream.h"
#include "engine/wire/stream_reader.h"

namespace engine::protocol::shadowsocks {

class MuxCoolStream final : public adapter::Stream {
 public:
  MuxCoolStream(adapter::StreamPtr inner, adapter::Socksaddr target);

  boost::asio::any_io_executor executor() override { return inner_->executor(); }
  adapter::Task<std::size_t> readSome(boost::asio::mutable_buffer buf) override;
  adapter::Task<void> writeAll(boost::asio::const_buffer buf) override;
  // Sends nothing: ending the session would end both directions, so the download goes on.
  adapter::Task<void> shutdownWrite() override { co_return; }
  void close() noexcept override { inner_->close(); }

 private:
  adapter::StreamPtr inner_;
  adapter::Socksaddr target_;
  bool opened_ = false;
  bool ended_ = false;
  std::size_t pending_ = 0;  // data bytes of the current frame not yet read
  std::vector<uint8_t> wbuf_;
  adapter::StreamReader reader_{*inner_, 64 * 1024};
};

}  // namespace engine::protocol::shadowsocks
