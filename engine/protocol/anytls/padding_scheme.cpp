#include "engine/protocol/anytls/padding_scheme.h"

#include <charconv>

#include "engine/crypto/bytes.h"
#include "engine/crypto/hash.h"
#include "engine/protocol/anytls/anytls_frame.h"

namespace engine::protocol::anytls {

namespace {

constexpr std::string_view kDefaultText =
    "stop=8\n"
    "0=30-30\n"
    "1=100-400\n"
    "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n"
    "4=500-1000\n"
    "5=500-1000\n"
    "6=500-1000\n"
    "7=500-1000";

bool readNumber(std::string_view text, std::size_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::expected<PaddingScheme::Piece, std::string> readPiece(std::string_view text) {
  if (text == "c") return PaddingScheme::Piece{true, 0, 0};
  const auto dash = text.find('-');
  std::size_t min = 0, max = 0;
  if (dash == std::string_view::npos || !readNumber(text.substr(0, dash), min) ||
      !readNumber(text.substr(dash + 1), max) || min > max) {
    return std::unexpected("\"" + std::string(text) + "\" is neither \"c\" nor a range");
  }
  if (max > kMaxFrameData) {
    return std::unexpected("\"" + std::string(text) + "\" is larger than a frame can pad");
  }
  return PaddingScheme::Piece{false, uint32_t(min), uint32_t(max)};
}

uint32_t drawSize(const PaddingScheme::Piece& piece) {
  return crypto::randomBetween(piece.min, piece.max);
}

}  // namespace

const PaddingScheme& PaddingScheme::defaultScheme() {
  static const PaddingScheme* scheme = new PaddingScheme(*parse(kDefaultText));
  return *scheme;
}

std::expected<PaddingScheme, std::string> PaddingScheme::parse(std::string_view text) {
  PaddingScheme scheme;
  scheme.text_ = std::string(text);
  for (const auto& [key, value] : parseSettings(text)) {
    std::size_t number = 0;
    if (key == "stop") {
      if (!readNumber(value, number)) return std::unexpected("stop \"" + value + "\" is no number");
      scheme.stop_ = number;
      continue;
    }
    if (!readNumber(key, number)) continue;  // a key of a later version
    std::vector<Piece> pieces;
    std::string_view rest = value;
    for (;;) {
      const auto comma = rest.find(',');
      auto piece = readPiece(rest.substr(0, comma));
      if (!piece) return std::unexpected("write " + key + ": " + piece.error());
      pieces.push_back(*piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    scheme.pieces_[number] = std::move(pieces);
  }
  return scheme;
}

std::string PaddingScheme::md5Hex() const {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text_.data());
  return crypto::toHex(crypto::md5({bytes, text_.size()}));
}

std::span<const PaddingScheme::Piece> PaddingScheme::pieces(std::size_t packet) const {
  if (packet >= stop_) return {};
  auto it = pieces_.find(packet);
  if (it == pieces_.end()) return {};
  return it->second;
}

std::size_t PaddingScheme::authenticationPadding() const {
  for (const auto& piece : pieces(0))
    if (!piece.check) return drawSize(piece);
  return 0;
}

std::vector<std::vector<uint8_t>> shapeWrite(const PaddingScheme& scheme, std::size_t packet,
                                             std::span<const uint8_t> data) {
  std::vector<std::vector<uint8_t>> writes;
  std::size_t pos = 0;
  for (const auto& piece : scheme.pieces(packet)) {
    const std::size_t left = data.size() - pos;
    if (piece.check) {
      if (left == 0) return writes;
      continue;
    }
    const std::size_t size = drawSize(piece);
    if (size == 0) continue;
    if (left >= size) {
      writes.emplace_back(data.begin() + pos, data.begin() + pos + size);
      pos += size;
      continue;
    }
    // The rest of the data, then a padding frame up to the piece's size where one fits.
    std::vector<uint8_t> write(data.begin() + pos, data.end());
    pos = data.size();
    if (size - left >= kFrameHeaderSize) appendPaddingFrame(write, size - left - kFrameHeaderSize);
    if (!write.empty()) writes.push_back(std::move(write));
  }
  if (pos < data.size()) writes.emplace_back(data.begin() + pos, data.end());
  return writes;
}

}  // namespace engine::protocol::anytls
