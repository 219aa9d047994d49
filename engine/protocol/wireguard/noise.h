// The primitives of WireGuard's Noise_IKpsk2 handshake: BLAKE2s hashing and keyed MACs, HMAC and
// the HKDF-style chain key derivation built on it, X25519, the two AEADs with WireGuard's nonce
// layout, TAI64N time stamps and the base64 key text form. Pure functions, thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/crypto/bytes.h"

namespace engine::protocol::wireguard {

inline constexpr std::size_t kKeyLen = 32;
using Key = std::array<uint8_t, kKeyLen>;
using Mac = std::array<uint8_t, 16>;
using Tai64n = std::array<uint8_t, 12>;

// BLAKE2s-256 of the concatenation of the parts.
Key hash(std::initializer_list<std::span<const uint8_t>> parts);
// Keyed BLAKE2s with a 16-byte output (mac1, mac2, the cookie).
Mac mac(std::span<const uint8_t> key, std::span<const uint8_t> data);
// HMAC with BLAKE2s-256.
Key hmac(std::span<const uint8_t> key, std::span<const uint8_t> data);
// KDF_n(key, input): T0 = HMAC(key, input), T1 = HMAC(T0, 0x1), Ti = HMAC(T0, T(i-1) || i).
std::array<Key, 2> kdf2(const Key& key, std::span<const uint8_t> input);
std::array<Key, 3> kdf3(const Key& key, std::span<const uint8_t> input);
Key kdf1(const Key& key, std::span<const uint8_t> input);

// X25519. dh() is none when the result is all zero (a low-order peer key).
Key publicKeyOf(const Key& privateKey);
std::optional<Key> dh(const Key& privateKey, const Key& publicKey);
// A fresh private key (clamped).
Key generatePrivateKey();

// ChaCha20-Poly1305 with the nonce 4 zero bytes || counter (little-endian). open() is none when
// authentication fails.
crypto::Bytes aeadSeal(const Key& key, uint64_t counter, std::span<const uint8_t> plain,
                       std::span<const uint8_t> aad);
std::optional<crypto::Bytes> aeadOpen(const Key& key, uint64_t counter,
                                      std::span<const uint8_t> sealed,
                                      std::span<const uint8_t> aad);
// XChaCha20-Poly1305 of the cookie reply.
crypto::Bytes xaeadSeal(const Key& key, std::span<const uint8_t> nonce,
                        std::span<const uint8_t> plain, std::span<const uint8_t> aad);
std::optional<crypto::Bytes> xaeadOpen(const Key& key, std::span<const uint8_t> nonce,
                                       std::span<const uint8_t> sealed,
                                       std::span<const uint8_t> aad);

// TAI64N of a wall-clock time: big-endian 2^62 + 10 + seconds, then big-endian nanoseconds.
Tai64n tai64n(std::chrono::system_clock::time_point t);

// A key from its base64 text (44 characters, 32 bytes). Throws std::invalid_argument naming
// `what` ("private_key", "public_key", ...) on anything else.
Key parseKey(std::string_view text, std::string_view what);
std::string keyText(const Key& key);

}  // namespace engine::protocol::wireguard
