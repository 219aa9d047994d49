#include "engine/transport/tls13/ech_config.h"

#include <gtest/gtest.h>

#include "engine/testing/ech_test_server.h"
#include "engine/transport/tls13/client_hello.h"
#include "engine/transport/tls13/ech_offer.h"
#include "engine/transport/tls13/wire.h"

namespace engine::transport::tls13 {
namespace {

using crypto::Bytes;
using engine::testing::EchTestServer;

TEST(EchConfig, ParsesTheFieldsOfEachConfiguration) {
  EchTestServer::ConfigSpec spec;
  spec.configId = 42;
  spec.publicName = "cover.vexlane.test";
  spec.maximumNameLength = 77;
  spec.suites = {{1, 1}, {3, 3}};
  spec.extensions = {{0x1234, Bytes{1, 2}}};
  const Bytes publicKey(32, 9);
  const Bytes config = EchTestServer::encodeConfig(spec, publicKey);
  EchTestServer::ConfigSpec other = spec;
  other.version = 0xfe0c;
  const Bytes older = EchTestServer::encodeConfig(other, publicKey);
  auto configs = parseEchConfigList(EchTestServer::configList({older, config}));
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[0].version, 0xfe0c);
  EXPECT_EQ(configs[0].raw, older);
  const EchConfig& c = configs[1];
  EXPECT_EQ(c.raw, config);
  EXPECT_EQ(c.configId, 42);
  EXPECT_EQ(c.kemId, 0x0020);
  EXPECT_EQ(c.publicKey, publicKey);
  EXPECT_EQ(c.suites, (std::vector<crypto::hpke::Suite>{{1, 1}, {3, 3}}));
  EXPECT_EQ(c.maximumNameLength, 77);
  EXPECT_EQ(c.publicName, "cover.vexlane.test");
  EXPECT_FALSE(c.unknownMandatoryExtension);
  auto choice = chooseEchConfig(configs);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->config.raw, config);
  EXPECT_EQ(choice->suite, (crypto::hpke::Suite{1, 1}));
}

TEST(EchConfig, MalformedListsAreRefused) {
  const Bytes good = EchTestServer::encodeConfig({}, Bytes(32, 1));
  auto cut = [](Bytes b, std::size_t n) {
    b.resize(b.size() - n);
    return b;
  };
  const struct {
    const char* what;
    Bytes list;
  } cases[] = {
      {"empty list", Bytes{0, 0}},
      {"list length past the end", Bytes{0, 5, 0xfe, 0x0d}},
      {"configuration cut short", EchTestServer::configList({cut(good, 3)})},
      {"bytes after the list",
       [&] {
         Bytes b = EchTestServer::configList({good});
         b.push_back(0);
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(parseEchConfigList(c.list), WireError);
  }
}

// A configuration is passed over for its version, KEM, key size, suites, a mandatory extension
// it does not know, or a public name that is no host name; the next usable one is chosen.
TEST(EchConfig, ChoosesTheFirstUsableConfiguration) {
  const Bytes key(32, 5);
  auto with = [&](std::function<void(EchTestServer::ConfigSpec&)> change) {
    EchTestServer::ConfigSpec s;
    change(s);
    return EchTestServer::encodeConfig(s, s.kemId == 0x0020 ? key : Bytes(65, 4));
  };
  const Bytes usable = with([](auto& s) { s.configId = 99; });
  const struct {
    const char* what;
    Bytes skipped;
  } cases[] = {
      {"another version", with([](auto& s) { s.version = 0xfe0a; })},
      {"another KEM", with([](auto& s) { s.kemId = 0x0010; })},
      {"no suite it speaks", with([](auto& s) {
         s.suites = {{1, 0x0004}, {0x0004, 1}};
       })},
      {"a mandatory extension", with([](auto& s) {
         s.extensions = {{0x8001, {}}};
       })},
      {"an IPv4 address as the name", with([](auto& s) { s.publicName = "192.0.2.1"; })},
      {"a name ending in a dot", with([](auto& s) { s.publicName = "cover.vexlane.test."; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto configs = parseEchConfigList(EchTestServer::configList({c.skipped, usable}));
    auto choice = chooseEchConfig(configs);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->config.configId, 99);
    EXPECT_FALSE(chooseEchConfig(parseEchConfigList(EchTestServer::configList({c.skipped}))));
  }
  // An optional extension it does not know is no reason to pass a configuration over.
  auto optional = parseEchConfigList(EchTestServer::configList({with([](auto& s) {
    s.extensions = {{0x0001, {7}}};
  })}));
  EXPECT_TRUE(chooseEchConfig(optional));
}

TEST(EchConfig, PublicNamesMustBeHostNames) {
  const struct {
    const char* name;
    bool valid;
  } cases[] = {
      {"cover.vexlane.test", true},
      {"a", true},
      {"x-1.example", true},
      {"1.example.2a", true},
      {"", false},
      {"cover..test", false},
      {"-cover.test", false},
      {"cover-.test", false},
      {"cover_test.example", false},
      {"cover.test.", false},
      {"10.0.0.1", false},
      {"example.123", false},
      {"example.0x1f", false},
      {"example.0x", false},
      {"example.0xzz", true},
      {"cover test", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validPublicName(c.name), c.valid) << c.name;
  }
  EXPECT_FALSE(validPublicName(std::string(64, 'a') + ".test"));
  EXPECT_TRUE(validPublicName(std::string(63, 'a') + ".test"));
}

// The encoded inner hello leaves the session id out and is padded with zeros: to the maximum
// name length for the name it carries, then to a multiple of 32.
TEST(EchConfig, InnerHelloEncodingHidesTheNamesLengthAndSessionId) {
  HelloInputs in;
  in.random.fill(3);
  in.sessionId = Bytes(32, 0xaa);
  auto share = KeyShare::generate(kX25519);
  in.shares = {share.get()};
  const HelloSpec spec = EchOffer::innerSpec(plainHelloSpec());
  std::vector<std::size_t> sizes;
  for (const char* name : {"a.test", "a-much-longer-name.vexlane.test"}) {
    SCOPED_TRACE(name);
    in.serverName = name;
    const BuiltHello hello = buildClientHello(spec, in);
    const Bytes encoded = encodeInnerHello(hello, in.serverName.size(), 64);
    EXPECT_EQ(encoded.size() % 32, 0u);
    // version, random, then an empty session id.
    ASSERT_GT(encoded.size(), 35u);
    EXPECT_EQ(encoded[34], 0);
    const std::size_t unpadded = hello.message.size() - 4 - 32;
    ASSERT_GE(encoded.size(), unpadded);
    for (std::size_t i = unpadded; i < encoded.size(); ++i) ASSERT_EQ(encoded[i], 0) << i;
    sizes.push_back(encoded.size());
  }
  // Both names fit the maximum length: the encodings are of one size.
  EXPECT_EQ(sizes[0], sizes[1]);
  // Without a name the padding stands for the longest one.
  in.serverName.clear();
  const BuiltHello nameless = buildClientHello(spec, in);
  EXPECT_GE(encodeInnerHello(nameless, 0, 64).size(), sizes[0]);
}

}  // namespace
}  // namespace engine::transport::tls13
