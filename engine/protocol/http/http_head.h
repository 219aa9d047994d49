// HTTP/1.x message heads as the proxy sides read them: the start line and the header fields in
// order, with case-insensitive lookup; Basic credentials.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace engine::protocol::http {

struct Head {
  std::string first, second, third;  // method, target, version (or version, status, reason)
  std::vector<std::pair<std::string, std::string>> fields;

  const std::string* field(const std::string& name) const;
  void remove(const std::string& name);
  void set(const std::string& name, const std::string& value);
  std::string serialize() const;  // start line, fields, blank line
};

// Parses a head ending in "\r\n\r\n". Throws std::runtime_error when malformed.
Head parseHead(const std::string& text);

std::string base64Encode(const std::string& in);
std::optional<std::string> base64Decode(const std::string& in);

}  // namespace engine::protocol::http
