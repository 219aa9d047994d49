#include "engine/crypto/stream_cipher.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/crypto/bytes.h"
#include "engine/crypto/hash.h"

namespace engine::crypto {
namespace {

constexpr std::string_view kStreamMethods[] = {
    "aes-128-cfb", "aes-192-cfb",      "aes-256-cfb",      "aes-128-ctr",      "aes-192-ctr",
    "aes-256-ctr", "camellia-128-cfb", "camellia-192-cfb", "camellia-256-cfb", "bf-cfb",
    "rc4-md5",     "chacha20",         "chacha20-ietf",    "xchacha20",        "salsa20"};

Bytes streamRun(std::string_view method, std::string_view keyHex, std::string_view ivHex,
                std::string_view plainHex,
                StreamCipher::Direction d = StreamCipher::Direction::kEncrypt) {
  const StreamCipherSpec* spec = streamCipherByName(method);
  if (!spec) throw std::invalid_argument("no such method");
  StreamCipher c(*spec, fromHex(keyHex), fromHex(ivHex), d);
  Bytes data = fromHex(plainHex);
  c.apply(data);
  return data;
}

// Published vectors: the block-cipher modes of NIST SP 800-38A (F.3.13-F.3.21 CFB128, F.5 CTR)
// and the ChaCha20 block function's all-zero case (RFC 8439 A.1, counter 0), which the original
// 8-byte-nonce and the IETF 12-byte-nonce layouts share.
TEST(StreamCipher, KnownAnswers) {
  const std::string key128 = "2b7e151628aed2a6abf7158809cf4f3c";
  const std::string key192 = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
  const std::string key256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
  const std::string cfbIv = "000102030405060708090a0b0c0d0e0f";
  const std::string ctrIv = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
  const std::string plain = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51";
  const std::string zeros64(128, '0');
  struct Case {
    std::string method, key, iv, plain, cipher;
  } cases[] = {
      {"aes-128-cfb", key128, cfbIv, plain,
       "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"},
      {"aes-192-cfb", key192, cfbIv, plain.substr(0, 32), "cdc80d6fddf18cab34c25909c99a4174"},
      {"aes-256-cfb", key256, cfbIv, plain.substr(0, 32), "dc7e84bfda79164b7ecd8486985d3860"},
      {"aes-128-ctr", key128, ctrIv, plain,
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"},
      {"aes-192-ctr", key192, ctrIv, plain.substr(0, 32), "1abc932417521ca24f2b0459fe7e6e0b"},
      {"aes-256-ctr", key256, ctrIv, plain.substr(0, 32), "601ec313775789a5b7a7f504bbf3d228"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toHex(streamRun(c.method, c.key, c.iv, c.plain)), c.cipher) << c.method;
    EXPECT_EQ(toHex(streamRun(c.method, c.key, c.iv, c.cipher, StreamCipher::Direction::kDecrypt)),
              c.plain)
        << c.method;
  }
  const std::string chachaZero =
      "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
      "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586";
  EXPECT_EQ(toHex(streamRun("chacha20", std::string(64, '0'), std::string(16, '0'), zeros64)),
            chachaZero);
  EXPECT_EQ(toHex(streamRun("chacha20-ietf", std::string(64, '0'), std::string(24, '0'), zeros64)),
            chachaZero);
}

// A stream is cut into reads and writes of any size: the key stream must continue across calls,
// also inside the 64-byte blocks of the libsodium ciphers and the 16-byte blocks of CFB.
TEST(StreamCipher, EveryMethodContinuesAcrossCallsOfAnySizeAndRoundTrips) {
  std::mt19937 rng(41);
  for (std::string_view method : kStreamMethods) {
    const StreamCipherSpec* spec = streamCipherByName(method);
    ASSERT_NE(spec, nullptr) << method;
    Bytes key(spec->keyLen), iv(spec->ivLen), plain(5000);
    randomBytes(key);
    randomBytes(iv);
    randomBytes(plain);
    Bytes whole = plain;
    StreamCipher(*spec, key, iv, StreamCipher::Direction::kEncrypt).apply(whole);
    EXPECT_NE(whole, plain) << method;

    Bytes pieces = plain;
    StreamCipher enc(*spec, key, iv, StreamCipher::Direction::kEncrypt);
    for (std::size_t at = 0; at < pieces.size();) {
      std::size_t n = std::min<std::size_t>(pieces.size() - at, rng() % 150);
      enc.apply(std::span(pieces).subspan(at, n));
      at += n;
    }
    EXPECT_EQ(pieces, whole) << method;

    StreamCipher dec(*spec, key, iv, StreamCipher::Direction::kDecrypt);
    for (std::size_t at = 0; at < pieces.size();) {
      std::size_t n = std::min<std::size_t>(pieces.size() - at, 1 + rng() % 99);
      dec.apply(std::span(pieces).subspan(at, n));
      at += n;
    }
    EXPECT_EQ(pieces, plain) << method;
  }
}

TEST(StreamCipher, RefusesUnknownNamesAndWrongLengths) {
  EXPECT_EQ(streamCipherByName("aes-128-gcm"), nullptr);
  EXPECT_EQ(streamCipherByName("rc4"), nullptr);
  const StreamCipherSpec& spec = *streamCipherByName("aes-256-cfb");
  Bytes key(32), iv(16), shortKey(16), shortIv(8);
  using D = StreamCipher::Direction;
  EXPECT_THROW(StreamCipher(spec, shortKey, iv, D::kEncrypt), std::invalid_argument);
  EXPECT_THROW(StreamCipher(spec, key, shortIv, D::kEncrypt), std::invalid_argument);
}

}  // namespace
}  // namespace engine::crypto
