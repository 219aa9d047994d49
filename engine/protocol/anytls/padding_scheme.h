// The padding scheme of an anytls client: how the first writes of each session to the TLS
// connection are split and padded, so their sizes do not show the proxied protocol's own
// handshake. A scheme is a text of "key=value" lines: "stop=N" shapes writes 0 to N-1; "i=..."
// lists the pieces of write i, each a size range "a-b" (one TLS write of a size drawn from it:
// the next bytes of the write, with a kWaste frame after them when fewer were left) or "c" (a
// check: stop when nothing of the write is left). Write 0 is the authentication: its first
// piece sizes the padding sent with the password hash. Bytes left after the last piece go out as
// one more write; a write of no listed pieces goes out as it is.
//
// A client starts with the default scheme; the server may send another, which the client uses
// from its next session on. Schemes are values, safe to copy across threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace engine::protocol::anytls {

class PaddingScheme {
 public:
  struct Piece {
    bool check = false;  // "c"
    uint32_t min = 0, max = 0;
  };

  // The scheme every client starts with.
  static const PaddingScheme& defaultScheme();
  // The scheme of `text`, or why it is not one (a number or range that does not read, a piece
  // larger than one frame can pad).
  static std::expected<PaddingScheme, std::string> parse(std::string_view text);

  // The text as given; its MD5 in lowercase hex is what the client's settings name.
  const std::string& text() const { return text_; }
  std::string md5Hex() const;
  // Writes 0 to stop()-1 are shaped.
  std::size_t stop() const { return stop_; }
  // The pieces of write `packet`; empty when it goes out as it is.
  std::span<const Piece> pieces(std::size_t packet) const;
  // The size of padding sent with the authentication (write 0).
  std::size_t authenticationPadding() const;

 private:
  std::string text_;
  std::size_t stop_ = 0;
  std::map<std::size_t, std::vector<Piece>> pieces_;
};

// The TLS writes that write number `packet` of a session, the frames `data`, goes out as under
// `scheme` (from write 1 on; write 0 is the authentication).
std::vector<std::vector<uint8_t>> shapeWrite(const PaddingScheme& scheme, std::size_t packet,
                                             std::span<const uint8_t> data);

}  // namespace engine::protocol::anytls
