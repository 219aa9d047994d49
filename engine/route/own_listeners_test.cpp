// Which destinations reach one of the instance's own listeners: the address itself, any local
// address where a listener takes every address (of its family, or both for a dual-stack one), the
// unspecified address as the machine itself; never another port, network or a foreign address;
// and nothing once the listener's registration is gone.
#include "engine/route/own_listeners.h"

#include <gtest/gtest.h>

namespace engine::route {
namespace {

using adapter::Network;
using boost::asio::ip::make_address;

TEST(OwnListeners, TellWhichDestinationsComeBackIn) {
  struct Listen {
    Network network;
    const char* address;
    uint16_t port;
  };
  struct Case {
    const char* name;
    Listen listen;
    Network network;
    const char* to;
    uint16_t port;
    bool reaches;
  };
  const Case cases[] = {
      {"the address itself",
       {Network::kTcp, "127.0.0.1", 7000},
       Network::kTcp,
       "127.0.0.1",
       7000,
       true},
      {"another port", {Network::kTcp, "127.0.0.1", 7000}, Network::kTcp, "127.0.0.1", 7001, false},
      {"the other network",
       {Network::kTcp, "127.0.0.1", 7000},
       Network::kUdp,
       "127.0.0.1",
       7000,
       false},
      {"another loopback address than the one listened on",
       {Network::kTcp, "127.0.0.1", 7000},
       Network::kTcp,
       "127.0.0.2",
       7000,
       false},
      {"the unspecified address is the machine",
       {Network::kUdp, "127.0.0.1", 7000},
       Network::kUdp,
       "0.0.0.0",
       7000,
       true},
      {"an IPv4 address mapped into IPv6",
       {Network::kTcp, "127.0.0.1", 7000},
       Network::kTcp,
       "::ffff:127.0.0.1",
       7000,
       true},
      {"every IPv4 address: a loopback one",
       {Network::kTcp, "0.0.0.0", 7000},
       Network::kTcp,
       "127.0.0.5",
       7000,
       true},
      {"every IPv4 address: not IPv6",
       {Network::kTcp, "0.0.0.0", 7000},
       Network::kTcp,
       "::1",
       7000,
       false},
      {"every address, dual-stack: IPv4 too",
       {Network::kUdp, "::", 7000},
       Network::kUdp,
       "127.0.0.1",
       7000,
       true},
      {"every address: a foreign one is not the machine's",
       {Network::kTcp, "0.0.0.0", 7000},
       Network::kTcp,
       "192.0.2.1",
       7000,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto own = OwnListeners::create();
    auto listed = own->add(c.listen.network, make_address(c.listen.address), c.listen.port);
    EXPECT_EQ(own->reaches(c.network, make_address(c.to), c.port), c.reaches);
    listed.reset();
    EXPECT_FALSE(own->reaches(c.network, make_address(c.to), c.port)) << "after the close";
  }
}

TEST(OwnListeners, AnInterfaceAddressOfTheMachineIsLocal) {
  EXPECT_TRUE(isLocalAddress(make_address("127.0.0.1")));
  EXPECT_TRUE(isLocalAddress(make_address("::1")));
  EXPECT_FALSE(isLocalAddress(make_address("192.0.2.1")));
}

}  // namespace
}  // namespace engine::route
