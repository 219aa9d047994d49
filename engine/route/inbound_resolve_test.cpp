// The inbound's own "domain_strategy": a domain destination is resolved with that strategy before
// the rules, so address rules see the address it will be dialled at.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/option/codec.h"
#include "engine/route/router.h"

namespace engine::route {
namespace {

namespace asio = boost::asio;
using adapter::DomainStrategy;

// Answers every name with one IPv4 and one IPv6 address, ordered and filtered by the strategy.
class TwoFamilyResolver final : public adapter::DnsResolver {
 public:
  adapter::Task<std::vector<asio::ip::address>> lookup(const std::string&,
                                                       DomainStrategy s) override {
    ++lookups;
    const auto v4 = asio::ip::make_address("10.1.0.1"), v6 = asio::ip::make_address("fd00::1");
    switch (s) {
      case DomainStrategy::kIpv4Only:
        co_return std::vector{v4};
      case DomainStrategy::kIpv6Only:
        co_return std::vector{v6};
      case DomainStrategy::kPreferIpv6:
        co_return std::vector{v6, v4};
      default:
        co_return std::vector{v4, v6};
    }
  }
  int lookups = 0;
};

// An outbound known by its tag only: the router's decision is what is checked.
class TagOnly final : public adapter::Outbound {
 public:
  explicit TagOnly(std::string tag) : tag_(std::move(tag)) {}
  const std::string& tag() const override { return tag_; }
  const std::string& type() const override { return tag_; }
  adapter::Task<adapter::StreamPtr> dialTcp(const adapter::Socksaddr&,
                                            const adapter::Metadata&) override {
    throw std::runtime_error("not dialled");
  }
  adapter::Task<adapter::PacketConnPtr> listenPacket(const adapter::Socksaddr&,
                                                     const adapter::Metadata&) override {
    throw std::runtime_error("not dialled");
  }

 private:
  std::string tag_;
};

TEST(InboundDomainStrategy, ResolvesTheDomainBeforeTheRules) {
  TwoFamilyResolver resolver;
  std::map<std::string, std::shared_ptr<adapter::Outbound>> outbounds;
  for (const char* t : {"v4", "v6", "final"}) outbounds[t] = std::make_shared<TagOnly>(t);
  RouterSettings rs;
  for (const char* rule : {R"({"ip_cidr": ["10.1.0.0/16"], "outbound": "v4"})",
                           R"({"ip_cidr": ["fd00::/8"], "outbound": "v6"})"}) {
    auto decoded = option::decodeRouteRule(nlohmann::ordered_json::parse(rule));
    ASSERT_TRUE(decoded) << decoded.error().message;
    rs.rules.push_back(parseRule(*decoded, "route.rules"));
  }
  rs.finalOutbound = "final";
  RouterDeps deps;
  deps.logger = std::make_shared<log::Logger>();
  deps.tracker = std::make_shared<ConnectionTracker>();
  deps.findOutbound = [&](const std::string& t) { return outbounds.at(t); };
  deps.resolver = &resolver;
  Router router(std::move(rs), std::move(deps));

  struct Case {
    std::string destination;
    option::DomainStrategy strategy;
    std::string outbound;
  };
  const Case cases[] = {
      {"web.test", option::DomainStrategy::AsIs, "final"},  // not resolved: no address to match
      {"web.test", option::DomainStrategy::IPv4Only, "v4"},
      {"web.test", option::DomainStrategy::PreferIPv4, "v4"},
      {"web.test", option::DomainStrategy::IPv6Only, "v6"},
      {"web.test", option::DomainStrategy::PreferIPv6, "v6"},
      {"192.0.2.1", option::DomainStrategy::IPv6Only, "final"},  // an address stays as it is
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination + " " + std::to_string(static_cast<int>(c.strategy)));
    adapter::Metadata m;
    m.destination = adapter::Socksaddr::fromHostPort(c.destination, 443);
    m.resolveStrategy = c.strategy;
    auto tag = asio::co_spawn(io, router.decideTag(m), asio::use_future);
    io.restart();
    io.run();
    EXPECT_EQ(tag.get(), c.outbound);
  }
  EXPECT_EQ(resolver.lookups, 4);
}

}  // namespace
}  // namespace engine::route
