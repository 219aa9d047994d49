#include "engine/adapter/socksaddr.h"

#include <gtest/gtest.h>

namespace engine::adapter {
namespace {

TEST(Socksaddr, ParsesHostsAndPrintsThem) {
  struct Case {
    std::string host;
    uint16_t port;
    bool domain;
    std::string text;
  };
  const Case cases[] = {
      {"example.com", 443, true, "example.com:443"},
      {"127.0.0.1", 80, false, "127.0.0.1:80"},
      {"::1", 1080, false, "[::1]:1080"},
      {"[2001:db8::1]", 53, false, "[2001:db8::1]:53"},
  };
  for (const auto& c : cases) {
    Socksaddr s = Socksaddr::fromHostPort(c.host, c.port);
    EXPECT_EQ(s.isDomain(), c.domain) << c.host;
    EXPECT_EQ(s.toString(), c.text) << c.host;
  }
}

TEST(Socksaddr, UnmapsV4MappedEndpoints) {
  boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("::ffff:10.1.2.3"), 7);
  Socksaddr s = Socksaddr::fromEndpoint(ep);
  EXPECT_TRUE(s.addr.is_v4());
  EXPECT_EQ(s.toString(), "10.1.2.3:7");
}

}  // namespace
}  // namespace engine::adapter
