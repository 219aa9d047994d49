#include "engine/protocol/anytls/anytls_frame.h"

namespace engine::protocol::anytls {

void appendFrame(std::vector<uint8_t>& out, uint8_t command, uint32_t stream,
                 std::span<const uint8_t> data) {
  const auto length = uint16_t(data.size());
  out.insert(out.end(),
             {command, uint8_t(stream >> 24), uint8_t(stream >> 16), uint8_t(stream >> 8),
              uint8_t(stream), uint8_t(length >> 8), uint8_t(length)});
  out.insert(out.end(), data.begin(), data.end());
}

void appendPaddingFrame(std::vector<uint8_t>& out, std::size_t length) {
  appendFrame(out, kWaste, 0);
  out[out.size() - 2] = uint8_t(length >> 8);
  out[out.size() - 1] = uint8_t(length);
  out.resize(out.size() + length, 0);
}

FrameHeader parseFrameHeader(const uint8_t* p) {
  return {p[0], uint32_t(p[1]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 8 | p[4],
          uint16_t(p[5] << 8 | p[6])};
}

std::string formatSettings(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string text;
  for (const auto& [key, value] : items) {
    if (!text.empty()) text += '\n';
    text += key + '=' + value;
  }
  return text;
}

std::map<std::string, std::string, std::less<>> parseSettings(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return out;
}

}  // namespace engine::protocol::anytls
