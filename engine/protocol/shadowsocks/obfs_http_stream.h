// The client side of HTTP obfuscation ("obfs-local" with "obfs=http"): the first write goes out
// as the body of a WebSocket-style GET request for the configured host and URI; the server's
// answer starts with an HTTP "101" response head, which is read and dropped. After that the
// bytes pass unchanged both ways.
#pragma once

#include <string>

#include "engine/adapter/stream.h"
#include "engine/wire/stream_reader.h"

namespace engine::protocol::shadowsocks {

class ObfsHttpStream final : public adapter::Stream {
 public:
  // `host` is the Host header's value as sent (with ":port" when not 80).
  ObfsHttpStream(adapter::StreamPtr inner, std::string host, std::string uri);

  boost::asio::any_io_executor executor() override { return inner_->executor(); }
  adapter::Task<std::size_t> readSome(boost::asio::mutable_buffer buf) override;
  adapter::Task<void> writeAll(boost::asio::const_buffer buf) override;
  adapter::Task<void> shutdownWrite() override { return inner_->shutdownWrite(); }
  void close() noexcept override { inner_->close(); }

 private:
  adapter::StreamPtr inner_;
  std::string host_, uri_;
  bool requestSent_ = false;
  bool responseRead_ = false;
  adapter::StreamReader reader_{*inner_, 4096};
};

}  // namespace engine::protocol::shadowsocks
