#include "engine/dns/client_subnet.h"

#include <gtest/gtest.h>

namespace engine::dns {
namespace {

TEST(ClientSubnet, ParsesPrefixesAndClearsHostBits) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"1.2.3.4/24", "1.2.3.0/24"},
      {"1.2.3.4", "1.2.3.4/32"},
      {"2001:db8::1/56", "2001:db8::/56"},
      {"2001:db8:0:ff::/57", "2001:db8:0:80::/57"},
      {"::ffff:1.2.3.4/32", "1.2.3.4/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"1.2.3.4/33", std::nullopt},
      {"1.2.3.4/", std::nullopt},
      {"1.2.3.4/x", std::nullopt},
      {"example.test", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = ClientSubnet::parse(c.text);
    EXPECT_EQ(s ? std::optional(s->toString()) : std::nullopt, c.want) << c.text;
  }
}

TEST(ClientSubnet, SetsTheOptionInTheWireForm) {
  Message q = makeQuery("example.test", rr::kA);
  setClientSubnet(q, *ClientSubnet::parse("192.0.2.77/24"));
  auto wire = serializeMessage(q);
  auto back = parseMessage(wire);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->additional.size(), 1u);
  const Record& opt = back->additional[0];
  EXPECT_EQ(opt.type, rr::kOpt);
  EXPECT_EQ(opt.name, "");
  // Option 8, length 7: family 1, source /24, scope 0, three address bytes.
  EXPECT_EQ(opt.data, std::string("\x00\x08\x00\x07\x00\x01\x18\x00\xc0\x00\x02", 11));
  EXPECT_EQ(clientSubnetOf(*back)->toString(), "192.0.2.0/24");

  // A client's own OPT record keeps its other options; its subnet is replaced, not doubled.
  Message c = makeQuery("example.test", rr::kAaaa);
  Record own;
  own.type = rr::kOpt;
  own.rclass = 4096;
  own.data =
      std::string("\x00\x0a\x00\x02xy", 6) + std::string("\x00\x08\x00\x05\x00\x01\x08\x00\x0a", 9);
  c.additional.push_back(own);
  setClientSubnet(c, *ClientSubnet::parse("2001:db8::/32"));
  ASSERT_EQ(c.additional.size(), 1u);
  EXPECT_EQ(c.additional[0].rclass, 4096);
  EXPECT_EQ(c.additional[0].data,
            std::string("\x00\x0a\x00\x02xy", 6) +
                std::string("\x00\x08\x00\x08\x00\x02\x20\x00\x20\x01\x0d\xb8", 12));
  EXPECT_EQ(clientSubnetOf(c)->toString(), "2001:db8::/32");
  // A zero-length prefix carries no address bytes.
  Message z = makeQuery("example.test", rr::kA);
  setClientSubnet(z, *ClientSubnet::parse("0.0.0.0/0"));
  EXPECT_EQ(z.additional[0].data, std::string("\x00\x08\x00\x04\x00\x01\x00\x00", 8));
}

}  // namespace
}  // namespace engine::dns
