// The client side of one VMess connection as a Stream. The request opens with the sealed AEAD
// header envelope (auth id, sealed length, connection nonce, sealed command) or, with the legacy
// header, the HMAC-MD5 auth and the AES-128-CFB command (vmess_legacy.h). Both directions then
// carry chunks: a 2-byte size (masked from the direction's SHAKE128 stream, or sealed on its own
// with authenticated length), the (sealed) payload, and with global padding 0-63 random bytes
// whose count comes from the same SHAKE128 stream before the size mask. A nonce is a counter
// followed by bytes 2..11 of the direction's IV. An empty chunk ends a direction.
#pragma once

#include <array>
#include <optional>

#include "engine/adapter/stream.h"
#include "engine/wire/stream_reader.h"
#include "engine/crypto/aead.h"
#include "engine/crypto/hash.h"

namespace engine::protocol::vmess {

enum class Security : uint8_t { kAes128Gcm = 3, kChaCha20Poly1305 = 4, kNone = 5 };
enum class Command : uint8_t { kTcp = 1, kUdp = 2, kMux = 3 };  // kMux names no destination

// How a connection speaks: what the outbound's options choose.
struct StreamOptions {
  Security security = Security::kAes128Gcm;
  bool legacyHeader = false;  // "alter_id" above 0
  bool globalPadding = false;
  bool authenticatedLength = false;  // used with the sealed securities only
  std::string name = "vmess";        // the outbound's name, prefixed to every failure
};

class VmessStream final : public adapter::Stream {
 public:
  VmessStream(adapter::StreamPtr inner, std::span<const uint8_t> uuid, StreamOptions options);
  ~VmessStream() override;

  // Sends the request header for `destination`.
  adapter::Task<void> handshake(Command command, const adapter::Socksaddr& destination);

  boost::asio::any_io_executor executor() override { return inner_->executor(); }
  adapter::Task<std::size_t> readSome(boost::asio::mutable_buffer buf) override;
  adapter::Task<void> writeAll(boost::asio::const_buffer buf) override;
  // Sends the empty end chunk; the server then ends its upstream's write side.
  adapter::Task<void> shutdownWrite() override;
  void close() noexcept override { inner_->close(); }

  // One whole chunk (a datagram for UDP); bytes beyond buf are dropped. 0 at the end.
  adapter::Task<std::size_t> readChunk(boost::asio::mutable_buffer buf);

 private:
  struct Direction {
    std::optional<crypto::Aead> aead;
    std::optional<crypto::Aead> lengthAead;  // authenticated length
    std::array<uint8_t, 16> iv{};
    std::optional<crypto::Shake128Stream> mask;
    uint16_t count = 0, lengthCount = 0;
    std::array<uint8_t, 12> nonce(uint16_t& counter);
  };
  [[noreturn]] void fail(const std::string& what) const;
  void initDirection(Direction& d, std::span<const uint8_t> key, std::span<const uint8_t> iv);
  std::vector<uint8_t> command(Command command, const adapter::Socksaddr& destination);
  void writeAeadHeader(std::span<const uint8_t> cmd);
  void writeLegacyHeader(std::span<uint8_t> cmd);
  adapter::Task<void> readResponseHeader();
  adapter::Task<void> readLegacyResponseHeader();
  std::size_t sizeBytes(const Direction& d) const { return d.lengthAead ? 2 + kTagBytes : 2; }
  std::size_t nextPadding(Direction& d) { return padded_ ? d.mask->nextU16() % 64 : 0; }
  void decodeSize();  // the size field at reader_.data() into nextSize_/nextPadding_
  adapter::Task<bool> nextChunk();
  bool nextChunkBuffered();  // a whole next chunk is already buffered (decodes its size)
  bool openChunk(std::size_t size, std::size_t padding);
  void sealChunk(std::span<const uint8_t> payload);

  static constexpr std::size_t kTagBytes = crypto::Aead::kTagLen;
  adapter::StreamPtr inner_;
  crypto::Bytes uuid_;
  std::array<uint8_t, 16> cmdKey_;
  StreamOptions options_;
  std::array<uint8_t, 16> reqKey_{}, reqIv_{};
  uint8_t responseAuth_ = 0;
  Direction out_, in_;
  bool padded_ = false;  // global padding, which a "none" stream carries only for UDP
  bool headerRead_ = false;
  bool ended_ = false;
  adapter::StreamReader reader_{*inner_, 64 * 1024};
  std::size_t pending_ = 0;              // payload bytes of the current chunk at reader_.data()
  std::size_t trailer_ = 0;              // tag bytes to skip after them
  std::optional<std::size_t> nextSize_;  // size field of the next chunk, already unmasked
  std::size_t nextPadding_ = 0;          // padding bytes counted in it
  std::vector<uint8_t> wbuf_;
};

}  // namespace engine::protocol::vmess
