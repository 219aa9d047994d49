#include "engine/protocol/shadowsocks/obfs_http_stream.h"

#include <cstring>
#include <stdexcept>

#include "base/base64.h"
#include "engine/crypto/hash.h"

namespace engine::protocol::shadowsocks {

ObfsHttpStream::ObfsHttpStream(adapter::StreamPtr inner, std::string host, std::string uri)
    : inner_(std::move(inner)), host_(std::move(host)), uri_(std::move(uri)) {}

adapter::Task<void> ObfsHttpStream::writeAll(boost::asio::const_buffer buf) {
  if (requestSent_) {
    co_await inner_->writeAll(buf);
    co_return;
  }
  requestSent_ = true;
  uint8_t nonce[16];
  crypto::randomBytes(nonce);
  std::string request = "GET " + uri_ + " HTTP/1.1\r\nHost: " + host_ + "\r\nUser-Agent: curl/7." +
                        std::to_string(crypto::randomBetween(40, 80)) + "." +
                        std::to_string(crypto::randomBetween(0, 9)) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                        base::base64Encode(nonce) +
                        "\r\nContent-Length: " + std::to_string(buf.size()) + "\r\n\r\n";
  request.append(static_cast<const char*>(buf.data()), buf.size());
  co_await inner_->writeAll(boost::asio::buffer(request));
}

adapter::Task<std::size_t> ObfsHttpStream::readSome(boost::asio::mutable_buffer buf) {
  if (!responseRead_) {
    std::string head = co_await reader_.readUntil("\r\n\r\n", 8192);
    if (head.rfind("HTTP/1.1 101", 0) != 0) {
      throw std::runtime_error("obfs-local: the server did not switch protocols (" +
                               head.substr(0, head.find('\r')) + ")");
    }
    responseRead_ = true;
  }
  if (reader_.available() > 0) co_return reader_.take(buf);
  std::size_t n = co_await inner_->readSome(buf);
  co_return n;
}

}  // namespace engine::protocol::shadowsocks
