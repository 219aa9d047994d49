// The client side of a shadowsocks TCP connection as a Stream over the server connection.
// Classic AEAD: salt, then [length chunk][payload chunk] pairs (payload at most 0x3FFF bytes).
// 2022 edition: salt, a fixed and a variable request header (destination, padding), then chunk
// pairs of at most 0xFFFF bytes; the response opens with a header naming the request salt.
// Stream methods: an IV, then the destination and the payload under one unauthenticated key stream
// per direction (the response opens with the server's IV).
// "none": the destination in SOCKS form, then raw bytes.
#pragma once

#include <boost/system/system_error.hpp>
#include <cstdint>
#include <functional>
#include <optional>

#include "engine/adapter/stream.h"
#include "engine/wire/stream_reader.h"
#include "engine/crypto/aead.h"
#include "engine/log/logger.h"
#include "engine/protocol/shadowsocks/method.h"

namespace engine::protocol::shadowsocks {

// Seconds since the Unix epoch; injectable so the replay window can be tested.
using UnixClock = std::function<uint64_t()>;
uint64_t systemUnixNow();

class ShadowsocksStream final : public adapter::Stream {
 public:
  // `name` prefixes the errors (the outbound's "outbound/shadowsocks[tag]"). With a `logger`,
  // each failure is also logged as an error: the relay ends a connection on a failed read
  // without a word, and a server refusing the key is worth telling the user.
  ShadowsocksStream(adapter::StreamPtr inner, Method method, crypto::Bytes key,
                    UnixClock clock = systemUnixNow, std::string name = "shadowsocks",
                    log::Logger* logger = nullptr);
  ~ShadowsocksStream() override;

  // Sends the request header for `destination` (salt and header chunks, or IV and address, in
  // one write).
  adapter::Task<void> handshake(const adapter::Socksaddr& destination);

  boost::asio::any_io_executor executor() override { return inner_->executor(); }
  adapter::Task<std::size_t> readSome(boost::asio::mutable_buffer buf) override;
  adapter::Task<void> waitReadable() override;
  adapter::Task<void> writeAll(boost::asio::const_buffer buf) override;
  adapter::Task<void> shutdownWrite() override { return inner_->shutdownWrite(); }
  void close() noexcept override { inner_->close(); }

 private:
  [[noreturn]] void fail(const std::string& what) const;
  // A stream method's only sign of a wrong password or method (nothing is authenticated): the
  // server ends the connection, cleanly or with a reset, before its IV. Logged once, by whichever
  // direction meets it first; both fail.
  [[noreturn]] void failUnanswered();
  static bool endedByPeer(const boost::system::system_error& e);
  void sealChunk(std::span<const uint8_t> plain);
  adapter::Task<std::size_t> readStream(boost::asio::mutable_buffer buf);
  adapter::Task<bool> openResponseStart();
  adapter::Task<std::optional<std::size_t>> nextChunkLength(bool eofOk);

  adapter::StreamPtr inner_;
  Method method_;
  crypto::Bytes key_;
  UnixClock clock_;
  std::string name_;
  log::Logger* logger_;
  std::optional<crypto::Aead> enc_, dec_;
  std::optional<crypto::StreamCipher> streamEnc_, streamDec_;
  bool unansweredTold_ = false;
  crypto::Bytes encNonce_, decNonce_;
  crypto::Bytes requestSalt_;
  std::vector<uint8_t> wbuf_;
  adapter::StreamReader reader_{*inner_, 64 * 1024};
  std::size_t pending_ = 0;  // decrypted payload bytes waiting at reader_.data()
  // A payload length opened from its chunk while the payload was not yet all read.
  std::optional<std::size_t> nextLen_;
  bool responseStarted_ = false;
};

}  // namespace engine::protocol::shadowsocks
