// Rules on the program and user behind a connection: each matcher against owners of its own, and
// the router asking its finder for the owner only when a rule it reaches needs it, once.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/option/codec.h"
#include "engine/route/router.h"

namespace engine::route {
namespace {

namespace asio = boost::asio;

std::unique_ptr<Rule> processRuleFrom(const std::string& text) {
  auto decoded = option::decodeRouteRule(nlohmann::ordered_json::parse(text));
  if (!decoded) throw std::runtime_error(decoded.error().message);
  return parseRule(*decoded, "route.rules[0]");
}

adapter::ProcessInfo ownerOf(const std::string& path, std::optional<uint32_t> uid,
                             const std::string& user) {
  auto slash = path.rfind('/');
  return {path, slash == std::string::npos ? path : path.substr(slash + 1), uid, user};
}

TEST(ProcessRule, MatchersTable) {
  const auto curl = ownerOf("/usr/bin/curl", 1000, "alice");
  const auto daemon = ownerOf("", 0, "root");  // a socket whose process cannot be seen
  struct Case {
    const char* name;
    const char* rule;
    std::optional<adapter::ProcessInfo> process;
    bool matches;
  } cases[] = {
      {"name", R"({"process_name":["wget","curl"],"outbound":"x"})", curl, true},
      {"name of another", R"({"process_name":"wget","outbound":"x"})", curl, false},
      {"path", R"({"process_path":"/usr/bin/curl","outbound":"x"})", curl, true},
      {"path is whole", R"({"process_path":"/usr/bin/cur","outbound":"x"})", curl, false},
      {"path regex", R"({"process_path_regex":"^/usr/(local/)?bin/c","outbound":"x"})", curl, true},
      {"path regex elsewhere", R"({"process_path_regex":"^/opt/","outbound":"x"})", curl, false},
      {"user", R"({"user":["bob","alice"],"outbound":"x"})", curl, true},
      {"user id", R"({"user_id":1000,"outbound":"x"})", curl, true},
      {"user id of another", R"({"user_id":[0,1001],"outbound":"x"})", curl, false},
      {"unseen process still has its user", R"({"user_id":0,"outbound":"x"})", daemon, true},
      {"unseen process has no name", R"({"process_name":"","outbound":"x"})", daemon, false},
      {"unknown owner matches no program", R"({"process_name":"curl","outbound":"x"})",
       std::nullopt, false},
      {"unknown owner matches no user", R"({"user_id":1000,"outbound":"x"})", std::nullopt, false},
      {"unknown owner inverted", R"({"process_name":"curl","invert":true,"outbound":"x"})",
       std::nullopt, true},
      {"program and user both needed", R"({"process_name":"curl","user":"bob","outbound":"x"})",
       curl, false},
  };
  for (const auto& c : cases) {
    auto rule = processRuleFrom(c.rule);
    adapter::Metadata m;
    m.destination = adapter::Socksaddr::fromHostPort("web.test", 443);
    m.process = c.process;
    m.processSearched = true;
    EXPECT_TRUE(rule->needsProcess()) << c.name;
    EXPECT_EQ(rule->match(m, {}), c.matches) << c.name;
  }
  EXPECT_FALSE(processRuleFrom(R"({"domain":"a.test","outbound":"x"})")->needsProcess());
  EXPECT_TRUE(processRuleFrom(R"({"type":"logical","mode":"or","rules":[{"domain":"a.test"},
                          {"user":"alice"}],"outbound":"x"})")
                  ->needsProcess());
  for (const char* bad :
       {R"({"process_path_regex":"(","outbound":"x"})", R"({"user_id":-1,"outbound":"x"})"}) {
    EXPECT_THROW(processRuleFrom(bad), std::runtime_error) << bad;
  }
}

// Knows one client socket, by its source port; counts what it was asked.
class OneSocketFinder final : public adapter::ProcessFinder {
 public:
  std::optional<adapter::ProcessInfo> find(adapter::Network network,
                                           const adapter::Socksaddr& source) const override {
    ++asked;
    lastNetwork = network;
    if (source.port != 40001) return std::nullopt;
    return ownerOf("/opt/tools/fetch", 1000, "alice");
  }
  mutable std::atomic<int> asked{0};
  mutable std::atomic<adapter::Network> lastNetwork{adapter::Network::kTcp};
};

class ProcessRuleOutbound final : public adapter::Outbound {
 public:
  explicit ProcessRuleOutbound(std::string tag) : tag_(std::move(tag)) {}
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

TEST(ProcessRule, TheRouterLooksTheOwnerUpOnceAndOnlyForARuleThatNeedsIt) {
  auto finder = std::make_shared<OneSocketFinder>();
  std::map<std::string, std::shared_ptr<adapter::Outbound>> outbounds;
  for (const char* t : {"early", "program", "user", "final"})
    outbounds[t] = std::make_shared<ProcessRuleOutbound>(t);
  RouterSettings rs;
  rs.rules.push_back(processRuleFrom(R"({"domain":"early.test","outbound":"early"})"));
  rs.rules.push_back(processRuleFrom(R"({"process_name":"fetch","port":80,"outbound":"program"})"));
  rs.rules.push_back(processRuleFrom(R"({"user_id":1000,"outbound":"user"})"));
  rs.finalOutbound = "final";
  RouterDeps deps;
  deps.logger = std::make_shared<log::Logger>();
  deps.tracker = std::make_shared<ConnectionTracker>();
  deps.findOutbound = [&](const std::string& t) { return outbounds.at(t); };
  deps.processFinder = finder;
  Router router(std::move(rs), std::move(deps));

  struct Case {
    const char* name;
    std::string host;
    uint16_t port, sourcePort;
    bool controlConnection;
    std::string outbound;
    int asked;  // look-ups for this connection
  } cases[] = {
      {"decided before any owner rule", "early.test", 80, 40001, false, "early", 0},
      {"program rule", "web.test", 80, 40001, false, "program", 1},
      {"user rule after a program rule that did not match", "web.test", 443, 40001, false, "user",
       1},
      {"owner not found", "web.test", 80, 40002, false, "final", 1},
      {"a UDP association's owner is its control connection's", "web.test", 80, 40001, true,
       "program", 1},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    adapter::Metadata m;
    m.network = c.controlConnection ? adapter::Network::kUdp : adapter::Network::kTcp;
    m.sourceIsControlConnection = c.controlConnection;
    m.source = adapter::Socksaddr::fromHostPort("127.0.0.1", c.sourcePort);
    m.destination = adapter::Socksaddr::fromHostPort(c.host, c.port);
    const int before = finder->asked;
    auto tag = asio::co_spawn(io, router.decideTag(m), asio::use_future);
    io.restart();
    io.run();
    EXPECT_EQ(tag.get(), c.outbound) << c.name;
    EXPECT_EQ(finder->asked - before, c.asked) << c.name;
    if (c.asked) {
      EXPECT_EQ(finder->lastNetwork, adapter::Network::kTcp) << c.name;
    }
  }
  router.close();
}

}  // namespace
}  // namespace engine::route
