#include "engine/crypto/hpke.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/testing/test_paths.h"
#include "engine/crypto/hash.h"

namespace engine::crypto::hpke {
namespace {

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The base-mode vectors of RFC 9180 appendix A for DHKEM(X25519, HKDF-SHA256): key derivation,
// the key schedule, and the sealed messages at the listed sequence numbers, both ways.
TEST(Hpke, Rfc9180BaseModeVectors) {
  std::ifstream f(::base::testing::sourceDir() + "/engine/crypto/testdata/hpke_vectors.json");
  ASSERT_TRUE(f) << "test vectors missing";
  const auto vectors = nlohmann::json::parse(f);
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    SCOPED_TRACE(v["section"].get<std::string>());
    ASSERT_EQ(v["kem_id"], kKemX25519HkdfSha256);
    const Suite suite{v["kdf_id"], v["aead_id"]};
    auto hex = [&](const char* key) { return fromHex(v[key].get<std::string>()); };

    const KeyPair e = deriveKeyPair(hex("ikmE"));
    EXPECT_EQ(toHex(e.privateKey), v["skEm"]);
    EXPECT_EQ(toHex(e.publicKey), v["pkEm"]);
    const KeyPair r = deriveKeyPair(hex("ikmR"));
    EXPECT_EQ(toHex(r.privateKey), v["skRm"]);
    EXPECT_EQ(toHex(r.publicKey), v["pkRm"]);

    Sender s = setupBaseSender(suite, r.publicKey, hex("info"), &e);
    EXPECT_EQ(toHex(s.enc), v["pkEm"]);
    EXPECT_EQ(toHex(s.context.key()), v["key"]);
    EXPECT_EQ(toHex(s.context.baseNonce()), v["nonce"]);
    Context receiver = setupBaseReceiver(suite, s.enc, r.privateKey, hex("info"));
    EXPECT_EQ(toHex(receiver.key()), v["key"]);
    EXPECT_EQ(toHex(receiver.baseNonce()), v["nonce"]);

    const Bytes pt = hex("pt");
    uint64_t next = 0;
    for (const auto& m : v["encryptions"]) {
      const uint64_t seq = m["seq"];
      SCOPED_TRACE("sequence " + std::to_string(seq));
      // The messages between the listed ones move both sequences on.
      for (; next < seq; ++next) {
        const Bytes aad = bytesOf("Count-" + std::to_string(next));
        ASSERT_TRUE(receiver.open(aad, s.context.seal(aad, pt)));
      }
      const Bytes aad = fromHex(m["aad"].get<std::string>());
      const Bytes sealed = s.context.seal(aad, pt);
      EXPECT_EQ(toHex(sealed), m["ct"]);
      auto opened = receiver.open(aad, sealed);
      ASSERT_TRUE(opened);
      EXPECT_EQ(*opened, pt);
      ++next;
    }
  }
}

// A message that does not authenticate is refused without moving the sequence on: the genuine
// one still opens after it.
TEST(Hpke, TamperedMessagesAreRefused) {
  const KeyPair r = generateKeyPair();
  const struct {
    Suite suite;
  } suites[] = {{{kKdfHkdfSha256, kAeadAes128Gcm}},
                {{kKdfHkdfSha384, kAeadAes256Gcm}},
                {{kKdfHkdfSha512, kAeadChaCha20Poly1305}}};
  const Bytes info = bytesOf("tls ech");
  for (const auto& c : suites) {
    SCOPED_TRACE(std::to_string(c.suite.kdf) + "/" + std::to_string(c.suite.aead));
    Bytes pt(300);
    randomBytes(pt);
    Sender s = setupBaseSender(c.suite, r.publicKey, info);
    Context receiver = setupBaseReceiver(c.suite, s.enc, r.privateKey, info);
    const Bytes aad = bytesOf("outer hello");
    const Bytes sealed = s.context.seal(aad, pt);
    Bytes flipped = sealed;
    flipped[7] ^= 1;
    EXPECT_FALSE(receiver.open(aad, flipped));
    EXPECT_FALSE(receiver.open(bytesOf("other hello"), sealed));
    EXPECT_FALSE(receiver.open(aad, Bytes(sealed.begin(), sealed.begin() + 10)));
    auto opened = receiver.open(aad, sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(toHex(sha256(*opened)), toHex(sha256(pt)));
    // Another recipient key, or other info, gives another context.
    Context wrongInfo = setupBaseReceiver(c.suite, s.enc, r.privateKey, bytesOf("other"));
    EXPECT_FALSE(wrongInfo.open(aad, sealed));
    Context wrongKey = setupBaseReceiver(c.suite, s.enc, generateKeyPair().privateKey, info);
    EXPECT_FALSE(wrongKey.open(aad, sealed));
  }
}

TEST(Hpke, RefusesWhatItCannotRun) {
  const KeyPair r = generateKeyPair();
  // A public key of small order makes the all-zero shared value.
  EXPECT_THROW(setupBaseSender({}, Bytes(32, 0), {}), std::runtime_error);
  EXPECT_THROW(setupBaseReceiver({}, Bytes(32, 0), r.privateKey, {}), std::runtime_error);
  EXPECT_THROW(setupBaseSender({kKdfHkdfSha256, 0xffff}, r.publicKey, {}), std::invalid_argument);
  EXPECT_THROW(setupBaseSender({0x0004, kAeadAes128Gcm}, r.publicKey, {}), std::invalid_argument);
  EXPECT_THROW(setupBaseSender({}, Bytes(31, 1), {}), std::invalid_argument);
  EXPECT_THROW(deriveKeyPair(Bytes(16, 1)), std::invalid_argument);
  EXPECT_FALSE(supported({kKdfHkdfSha256, 0xffff}));
  EXPECT_TRUE(supported({kKdfHkdfSha384, kAeadChaCha20Poly1305}));
}

}  // namespace
}  // namespace engine::crypto::hpke
