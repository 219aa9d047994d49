// The key derivation of VMess AEAD headers: HMAC-SHA256 keyed with "VMess AEAD KDF", nested once
// more per path element (each level's HMAC uses the previous level as its hash function).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "engine/crypto/bytes.h"

namespace engine::protocol::vmess {

std::array<uint8_t, 32> kdf(std::span<const uint8_t> key,
                            std::initializer_list<std::span<const uint8_t>> path);
crypto::Bytes kdf16(std::span<const uint8_t> key,
                    std::initializer_list<std::span<const uint8_t>> path);

// The user's command key: MD5(uuid bytes || "c48619fe-8f02-49e0-b9e9-edf763e17e21").
std::array<uint8_t, 16> cmdKey(std::span<const uint8_t> uuid);

}  // namespace engine::protocol::vmess
