// The client side of one VMess connection (AEAD header, alter id 0) as a Stream. The request
// opens with the sealed header envelope (auth id, sealed length, connection nonce, sealed command);
// both directions then carry chunks: a masked 2-byte size and the (sealed) payload, the nonce
// being the chunk counter followed by bytes 2..11 of the direction's IV. An empty chunk ends a
// direction.
#pragma once

#include <array>
#include <optional>

#include "engine/adapter/stream_reader.h"
#include "engine/adapter/stream.h"
#include "engine/crypto/aead.h"
#include "engine/crypto/hash.h"

namespace engine::protocol::vmess {

enum class Security : uint8_t { kAes128Gcm = 3, kChaCha20Poly1305 = 4, kNone = 5 };
enum class Command : uint8_t { kTcp = 1, kUdp = 2 };

class VmessStream final : public adapter::Stream {
 public:
  VmessStream(adapter::StreamPtr inner, std::span<const uint8_t> uuid, Security security);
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
    std::array<uint8_t, 16> iv{};
    std::optional<crypto::Shake128Stream> mask;
    uint16_t count = 0;
    std::array<uint8_t, 12> nonce();
  };
  void initDirection(Direction& d, std::span<const uint8_t> key, std::span<const uint8_t> iv);
  adapter::Task<void> readResponseHeader();
  adapter::Task<bool> nextChunk();
  bool nextChunkBuffered();  // a whole next chunk is already buffered (decodes its size)
  bool openChunk(std::size_t size);
  void sealChunk(std::span<const uint8_t> payload);

  adapter::StreamPtr inner_;
  std::array<uint8_t, 16> cmdKey_;
  Security security_;
  std::array<uint8_t, 16> reqKey_{}, reqIv_{};
  uint8_t responseAuth_ = 0;
  Direction out_, in_;
  bool headerRead_ = false;
  bool ended_ = false;
  adapter::StreamReader reader_{*inner_, 64 * 1024};
  std::size_t pending_ = 0;              // payload bytes of the current chunk at reader_.data()
  std::size_t trailer_ = 0;              // tag bytes to skip after them
  std::optional<std::size_t> nextSize_;  // size field of the next chunk, already unmasked
  std::vector<uint8_t> wbuf_;
};

}  // namespace engine::protocol::vmess
