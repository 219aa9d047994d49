#include "engine/transport/tls13/ech_config.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

#include "engine/transport/tls13/wire.h"

namespace engine::transport::tls13 {

std::vector<EchConfig> parseEchConfigList(std::span<const uint8_t> list) {
  WireReader outer(list);
  WireReader r = outer.vec(2);
  outer.expectEnd();
  if (r.empty()) throw WireError("empty ECHConfigList");
  std::vector<EchConfig> out;
  while (!r.empty()) {
    const std::size_t before = r.left();
    EchConfig c;
    c.version = r.u16();
    WireReader contents = r.vec(2);
    // The raw bytes: version, length and contents, as they were in the list.
    const std::size_t size = before - r.left();
    const std::size_t at = (list.size() - 2 - before);
    c.raw.assign(list.begin() + std::ptrdiff_t(2 + at),
                 list.begin() + std::ptrdiff_t(2 + at + size));
    if (c.version != kEchConfigVersion) {
      out.push_back(std::move(c));
      continue;
    }
    c.configId = contents.u8();
    c.kemId = contents.u16();
    auto key = contents.vec(2).rest();
    if (key.empty()) throw WireError("empty ECH public key");
    c.publicKey.assign(key.begin(), key.end());
    WireReader suites = contents.vec(2);
    if (suites.left() < 4 || suites.left() % 4 != 0) throw WireError("ECH cipher suites");
    while (!suites.empty()) {
      crypto::hpke::Suite s;
      s.kdf = suites.u16();
      s.aead = suites.u16();
      c.suites.push_back(s);
    }
    c.maximumNameLength = contents.u8();
    auto name = contents.vec(1).rest();
    if (name.empty()) throw WireError("empty ECH public name");
    c.publicName.assign(name.begin(), name.end());
    WireReader extensions = contents.vec(2);
    while (!extensions.empty()) {
      const uint16_t type = extensions.u16();
      extensions.vec(2);
      // No extension is known here: one marked mandatory (the high bit) makes the config unusable.
      if (type & 0x8000) c.unknownMandatoryExtension = true;
    }
    contents.expectEnd();
    out.push_back(std::move(c));
  }
  return out;
}

crypto::Bytes echConfigListFromPem(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    throw std::invalid_argument("is not PEM text (-----BEGIN ECH CONFIGS-----)");
  }
  const std::string label = name;
  crypto::Bytes out(data, data + len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (label != "ECH CONFIGS") {
    throw std::invalid_argument("holds a PEM block \"" + label + "\", not \"ECH CONFIGS\"");
  }
  return out;
}

bool validPublicName(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.back() == '.') return false;
  std::string_view last;
  for (std::size_t at = 0; at <= name.size();) {
    const std::size_t dot = std::min(name.find('.', at), name.size());
    const std::string_view label = name.substr(at, dot - at);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char ch : label) {
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-') return false;
    }
    last = label;
    at = dot + 1;
  }
  // A last label of digits, or 0x and hex digits, makes the name an IPv4 address to parsers.
  auto allOf = [](std::string_view s, int (*is)(int)) {
    return !s.empty() && std::all_of(s.begin(), s.end(),
                                     [&](char ch) { return is(static_cast<unsigned char>(ch)); });
  };
  if (allOf(last, std::isdigit)) return false;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
      (last.size() == 2 || allOf(last.substr(2), std::isxdigit))) {
    return false;
  }
  return true;
}

std::optional<EchChoice> chooseEchConfig(const std::vector<EchConfig>& configs) {
  for (const auto& c : configs) {
    if (c.version != kEchConfigVersion || c.kemId != crypto::hpke::kKemX25519HkdfSha256 ||
        c.publicKey.size() != 32 || c.unknownMandatoryExtension || !validPublicName(c.publicName)) {
      continue;
    }
    for (const auto& s : c.suites) {
      if (crypto::hpke::supported(s)) return EchChoice{c, s};
    }
  }
  return std::nullopt;
}

}  // namespace engine::transport::tls13
