#include "engine/protocol/shadowtls/v3_session.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "engine/crypto/bytes.h"
#include "engine/crypto/hash.h"

namespace engine::protocol::shadowtls {

namespace {

HmacSha1 started(std::string_view password, std::span<const uint8_t> random, const char* label) {
  HmacSha1 h(password);
  h.update(random);
  h.update(crypto::asBytes(label));
  return h;
}

bool sameMac(std::span<const uint8_t> body, const std::array<uint8_t, 4>& mac) {
  return std::memcmp(body.data(), mac.data(), 4) == 0;
}

}  // namespace

void signSessionId(std::span<uint8_t> helloMessage, std::size_t sessionIdOffset,
                   std::string_view password) {
  if (sessionIdOffset + 32 > helloMessage.size()) {
    throw std::runtime_error("shadowtls: the ClientHello has no room for a session id");
  }
  auto id = helloMessage.subspan(sessionIdOffset, 32);
  crypto::randomBytes(id.first(28));
  std::fill(id.begin() + 28, id.end(), 0);
  HmacSha1 h(password);
  h.update(helloMessage);
  const auto mac = h.digest();
  std::copy_n(mac.begin(), 4, id.begin() + 28);
}

V3Session::V3Session(std::string_view password, std::span<const uint8_t, 32> serverRandom)
    : handshake_(started(password, serverRandom, "")),
      client_(started(password, serverRandom, "C")),
      server_(started(password, serverRandom, "S")) {
  crypto::Bytes keyInput(password.begin(), password.end());
  keyInput.insert(keyInput.end(), serverRandom.begin(), serverRandom.end());
  xorKey_ = crypto::sha256(keyInput);
}

bool V3Session::openHandshakeRecord(std::span<uint8_t> body) {
  if (body.size() < 4) return false;
  const auto rest = body.subspan(4);
  if (!sameMac(body, handshake_.peek4(rest))) return false;
  handshake_.update(rest);
  for (std::size_t i = 0; i < rest.size(); ++i) body[i] = rest[i] ^ xorKey_[i % xorKey_.size()];
  return true;
}

V3Session::Frame V3Session::readFrame(std::span<const uint8_t> body) {
  if (body.size() < 4) return Frame::kForged;
  const auto rest = body.subspan(4);
  if (sameMac(body, server_.peek4(rest))) {
    server_.update(rest);
    server_.update(body.first(4));
    serverFramed_ = true;
    return Frame::kData;
  }
  if (!serverFramed_ && sameMac(body, handshake_.peek4(rest))) {
    handshake_.update(rest);
    return Frame::kLeftover;
  }
  return Frame::kForged;
}

std::array<uint8_t, 4> V3Session::sealFrame(std::span<const uint8_t> data) {
  client_.update(data);
  const auto digest = client_.digest();
  std::array<uint8_t, 4> mac{};
  std::copy_n(digest.begin(), 4, mac.begin());
  client_.update(mac);
  return mac;
}

}  // namespace engine::protocol::shadowtls
