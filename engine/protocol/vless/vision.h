// The VLESS "xtls-rprx-vision" flow on the client. The request carries the flow in its add-ons;
// both directions then start in padded frames: the user id (16 bytes, in front of the first
// frame of a direction only), a command (0 more frames follow, 1 padding ends and raw bytes
// follow, 2 raw bytes follow on the connection below the outer TLS), the content length and
// the padding length (u16 each), the content, the padding. The padding hides the lengths of an
// inner TLS handshake; the client ends it (command 1) on the first inner TLS application data
// record (found across writes, however they cut the records), or after a few packets when the
// traffic is not TLS 1.2 or later. The client never asks
// for "direct" itself: it keeps its outer TLS session, so nothing its TLS layer writes (a key
// update) can land among raw bytes; a server's command 2 it follows, reading the rest raw below
// the outer TLS.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "engine/adapter/stream.h"
#include "engine/crypto/bytes.h"
#include "engine/transport/tls/raw_handoff.h"

namespace engine::protocol::vless {

class VlessStream;

namespace vision {

constexpr uint8_t kContinue = 0, kEnd = 1, kDirect = 2;
// The most content one frame carries, so a frame with its padding fits one TLS record.
constexpr std::size_t kMaxContent = 8000;

// The add-ons of a request with this flow: protobuf field 1, the flow's name.
crypto::Bytes requestAddons();

// How much padding a frame of `contentLength` bytes gets: inner TLS handshake messages are
// padded to at least 900 bytes and up to 500 more, anything else gets up to 255.
std::size_t paddingLength(std::size_t contentLength, bool longPadding);

// Appends one frame (`uuid` in front unless empty) with `paddingLength` bytes of padding.
void appendFrame(crypto::Bytes& out, std::span<const uint8_t> uuid, uint8_t command,
                 std::span<const uint8_t> content, std::size_t paddingLength);

// What the first packets of both directions tell about the inner traffic.
struct TrafficFilter {
  int packetsLeft = 8;
  bool isTls = false;           // a TLS ClientHello or ServerHello went by
  bool isTls12OrAbove = false;  // a ServerHello of TLS 1.2 or later went by
  void observe(std::span<const uint8_t> packet);
};

// Follows the TLS records of one direction across its writes (which cut records anywhere) and
// finds where the first application data record starts. Bytes that are not TLS records end the
// search for good.
class RecordWalker {
 public:
  static constexpr std::size_t kNone = std::size_t(-1);
  // Where in `data` the first application data record starts (0 when its header began in
  // an earlier piece), or kNone. Once found, it is not looked for again.
  std::size_t applicationDataStart(std::span<const uint8_t> data);

 private:
  std::size_t bodyLeft_ = 0;  // of the current record
  std::array<uint8_t, 5> header_{};
  std::size_t have_ = 0;  // header bytes read
  bool done_ = false;
};

// Takes the padded frames of one direction apart, fed in pieces of any size.
class Unpadder {
 public:
  enum class State { kUserId, kHeader, kContent, kPadding, kEnded, kDirect, kUnpadded };
  explicit Unpadder(crypto::Bytes uuid) : uuid_(std::move(uuid)) {}
  // Appends the content of the frames in `in` to `out`; returns how many bytes of `in` it took.
  // That is all of them unless the state becomes kEnded or kDirect (the bytes after that
  // frame are raw) or kUnpadded (the peer sent no frames at all: nothing is taken). Throws
  // std::runtime_error for an unknown command or a first frame without the user id that
  // started like one.
  std::size_t feed(std::span<const uint8_t> in, crypto::Bytes& out);
  State state() const { return state_; }
  // True while the user id or a frame has been read only in part.
  bool midFrame() const;

 private:
  crypto::Bytes uuid_;
  State state_ = State::kUserId;
  std::size_t have_ = 0;  // bytes of the user id or of the header read
  std::array<uint8_t, 5> header_{};
  std::size_t contentLeft_ = 0, paddingLeft_ = 0;
};

}  // namespace vision

// A TCP (or XUDP) connection of the flow over a VLESS stream whose request is written. `name`
// ("vless[tag]") opens its error messages; `handoff` is the outer TLS session below (null when
// there is none: a server's command 2 is then an error).
class VisionStream final : public adapter::Stream {
 public:
  VisionStream(std::unique_ptr<VlessStream> vless, transport::RawHandoff* handoff,
               crypto::Bytes uuid, std::string name);
  ~VisionStream() override;
  boost::asio::any_io_executor executor() override;
  adapter::Task<std::size_t> readSome(boost::asio::mutable_buffer buf) override;
  adapter::Task<void> writeAll(boost::asio::const_buffer buf) override;
  adapter::Task<void> shutdownWrite() override;
  void close() noexcept override;

 private:
  enum class ReadMode { kPadded, kOuter, kDirect };
  std::unique_ptr<VlessStream> vless_;
  transport::RawHandoff* handoff_;
  crypto::Bytes uuid_;
  std::string name_;
  vision::TrafficFilter filter_;
  vision::Unpadder unpadder_;
  vision::RecordWalker records_;
  ReadMode readMode_ = ReadMode::kPadded;
  bool writePadding_ = true, userIdSent_ = false;
  crypto::Bytes in_, ready_, out_;
  std::size_t readyAt_ = 0;
};

}  // namespace engine::protocol::vless
