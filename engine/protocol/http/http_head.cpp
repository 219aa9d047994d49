#include "engine/protocol/http/http_head.h"

#include <algorithm>
#include <stdexcept>
#include <strings.h>

namespace engine::protocol::http {

const std::string* Head::field(const std::string& name) const {
  for (const auto& [k, v] : fields)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return &v;
  return nullptr;
}

void Head::remove(const std::string& name) {
  std::erase_if(fields, [&](const auto& f) { return strcasecmp(f.first.c_str(), name.c_str()) == 0; });
}

void Head::set(const std::string& name, const std::string& value) {
  remove(name);
  fields.emplace_back(name, value);
}

std::string Head::serialize() const {
  std::string out = first + " " + second + " " + third + "\r\n";
  for (const auto& [k, v] : fields) out += k + ": " + v + "\r\n";
  out += "\r\n";
  return out;
}

Head parseHead(const std::string& text) {
  Head h;
  std::size_t eol = text.find("\r\n");
  if (eol == std::string::npos) throw std::runtime_error("malformed HTTP head");
  std::string line = text.substr(0, eol);
  auto sp1 = line.find(' ');
  if (sp1 == std::string::npos) throw std::runtime_error("malformed HTTP start line");
  auto sp2 = line.find(' ', sp1 + 1);
  h.first = line.substr(0, sp1);
  if (sp2 == std::string::npos) {
    h.second = line.substr(sp1 + 1);
  } else {
    h.second = line.substr(sp1 + 1, sp2 - sp1 - 1);
    h.third = line.substr(sp2 + 1);
  }
  if (h.first.empty() || h.second.empty()) throw std::runtime_error("malformed HTTP start line");
  std::size_t pos = eol + 2;
  while (pos < text.size()) {
    std::size_t next = text.find("\r\n", pos);
    if (next == std::string::npos || next == pos) break;
    std::string f = text.substr(pos, next - pos);
    auto colon = f.find(':');
    if (colon == std::string::npos || colon == 0) throw std::runtime_error("malformed HTTP header");
    std::string value = f.substr(colon + 1);
    auto b = value.find_first_not_of(" \t");
    auto e = value.find_last_not_of(" \t");
    value = b == std::string::npos ? "" : value.substr(b, e - b + 1);
    h.fields.emplace_back(f.substr(0, colon), value);
    pos = next + 2;
  }
  return h;
}

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64Encode(const std::string& in) {
  std::string out;
  std::size_t i = 0;
  while (i + 2 < in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
    i += 3;
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64Decode(const std::string& in) {
  std::string out;
  uint32_t v = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (char c : in) {
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad) return std::nullopt;
    const char* p = std::find(kAlphabet, kAlphabet + 64, c);
    if (p == kAlphabet + 64) return std::nullopt;
    v = (v << 6) | static_cast<uint32_t>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((v >> bits) & 0xff));
    }
  }
  if (pad > 2 || (in.size() % 4) != 0) return std::nullopt;
  return out;
}

}  // namespace engine::protocol::http
