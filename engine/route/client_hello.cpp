/*
 * Finds the server name in a TLS ClientHello handshake message, returning it in lower case or just
 * its place. One offset walks the length-prefixed fields, each checked against the end before it
 * is read; a missing, overlong or malformed name gives nullopt.
 */
#include "engine/route/client_hello.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "engine/wire/big_endian.h"

namespace engine::route {

namespace {

bool validHost(const std::string& h) {
  if (h.empty() || h.size() > 253) return false;
  for (unsigned char c : h)
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_')) return false;
  return true;
}

}  // namespace

std::optional<std::string> clientHelloServerName(std::string_view handshake) {
  auto place = clientHelloServerNamePlace(handshake);
  if (!place) return std::nullopt;
  std::string name(handshake.substr(place->name, place->nameLength));
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

std::optional<ServerNamePlace> clientHelloServerNamePlace(std::string_view s) {
  // Handshake: type 1, 24-bit length, then the ClientHello body.
  if (s.size() < 4 || uint8_t(s[0]) != 1) return std::nullopt;
  std::size_t length = (std::size_t(uint8_t(s[1])) << 16) | adapter::readBe16(s, 2);
  // A message cut short is parsed as far as its bytes go, so a name in the part at hand is still
  // found.
  std::size_t end = std::min<std::size_t>(s.size(), 4 + length);
  std::size_t p = 4 + 2 + 32;  // client version, random
  if (p + 1 > end) return std::nullopt;
  p += 1 + uint8_t(s[p]);  // session id
  if (p + 2 > end) return std::nullopt;
  p += 2 + adapter::readBe16(s, p);  // cipher suites
  if (p + 1 > end) return std::nullopt;
  p += 1 + uint8_t(s[p]);  // compression methods
  if (p + 2 > end) return std::nullopt;
  std::size_t extEnd = std::min(end, p + 2 + adapter::readBe16(s, p));
  p += 2;
  while (p + 4 <= extEnd) {
    uint16_t type = adapter::readBe16(s, p), len = adapter::readBe16(s, p + 2);
    p += 4;
    if (p + len > extEnd) return std::nullopt;
    // Five bytes cover the list length, name type and name length, so these can be read before the
    // name's own bounds are checked.
    if (type == 0 && len >= 5) {  // server_name: list length, name type 0, name length, name
      std::size_t q = p + 2;
      if (uint8_t(s[q]) != 0) return std::nullopt;
      uint16_t n = adapter::readBe16(s, q + 1);
      if (q + 3 + n > p + len) return std::nullopt;
      if (!validHost(std::string(s.substr(q + 3, n)))) return std::nullopt;
      // Offsets count from the start of `s`; p - 4 is where the extension's type field begins.
      return ServerNamePlace{p - 4, q + 3, n};
    }
    p += len;
  }
  return std::nullopt;
}

}  // namespace engine::route
