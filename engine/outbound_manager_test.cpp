#include "engine/outbound_manager.h"

#include <gtest/gtest.h>

#include <map>

#include <boost/asio/io_context.hpp>

#include "engine/option/members.h"
#include "engine/testing/box_config.h"

namespace engine {
namespace {

// An outbound that records when it starts and closes, and dials nothing.
class RecordingOutbound final : public adapter::Outbound {
 public:
  RecordingOutbound(std::string tag, std::string type, std::vector<std::string>* log)
      : tag_(std::move(tag)), type_(std::move(type)), log_(log) {}
  const std::string& tag() const override { return tag_; }
  const std::string& type() const override { return type_; }
  void start() override {
    if (tag_ == failing) throw std::runtime_error("cannot start");
    log_->push_back("start " + tag_);
  }
  void close() noexcept override { log_->push_back("close " + tag_); }
  adapter::Task<adapter::StreamPtr> dialTcp(const adapter::Socksaddr&,
                                            const adapter::Metadata&) override {
    throw std::runtime_error("no dialling");
  }
  adapter::Task<adapter::PacketConnPtr> listenPacket(const adapter::Socksaddr&,
                                                     const adapter::Metadata&) override {
    throw std::runtime_error("no dialling");
  }
  static inline std::string failing;

 private:
  std::string tag_, type_;
  std::vector<std::string>* log_;
};

struct ManagerFixture {
  std::vector<std::string> log;
  protocol::Registry registry;
  boost::asio::io_context io;
  protocol::BuildContext ctx;
  OutboundManager manager;

  ManagerFixture() {
    auto make = [this](const option::Outbound& o,
                       protocol::BuildContext&) -> std::shared_ptr<adapter::Outbound> {
      return std::make_shared<RecordingOutbound>(o.tag, o.type, &log);
    };
    for (const char* type : {"direct", "socks", "selector"}) registry.addOutbound(type, make);
    ctx.executor = io.get_executor();
    RecordingOutbound::failing.clear();
  }
};

// Detours and group members start before what depends on them, whatever the document order;
// closing runs backwards; lookups go by tag, the implicit direct included.
TEST(OutboundManager, StartsDependenciesFirstAndClosesInReverse) {
  ManagerFixture f;
  auto config = testing::configFrom(
      {{"outbounds",
        {{{"type", "selector"}, {"tag", "g"}, {"outbounds", {"b", "a"}}},
         {{"type", "socks"}, {"tag", "a"}, {"server", "127.0.0.1"}, {"detour", "b"}},
         {{"type", "socks"}, {"tag", "b"}, {"server", "127.0.0.1"}}}}});
  f.manager.build(config, f.registry, f.ctx);
  ASSERT_NE(f.manager.find("direct"), nullptr);
  EXPECT_EQ(f.manager.find("a")->type(), "socks");
  EXPECT_EQ(f.manager.find("nowhere"), nullptr);
  EXPECT_EQ(f.manager.first()->tag(), "g");
  f.manager.start();
  f.manager.close();
  EXPECT_EQ(f.log, (std::vector<std::string>{"start b", "start a", "start g", "start direct",
                                             "close direct", "close g", "close a", "close b"}));
  EXPECT_EQ(f.manager.release().size(), 4u);
  EXPECT_EQ(f.manager.find("a"), nullptr);
}

// Groups naming each other start once each; a failing start names the outbound, and close still
// reaches the ones that never started.
TEST(OutboundManager, GroupLoopsStartOnceAndAFailureNamesTheOutbound) {
  ManagerFixture f;
  auto config =
      testing::configFrom({{"outbounds",
                            {{{"type", "selector"}, {"tag", "x"}, {"outbounds", {"y"}}},
                             {{"type", "selector"}, {"tag", "y"}, {"outbounds", {"x"}}}}}});
  f.manager.build(config, f.registry, f.ctx);
  f.manager.start();
  EXPECT_EQ(f.log, (std::vector<std::string>{"start y", "start x", "start direct"}));

  ManagerFixture g;
  g.manager.build(
      testing::configFrom(
          {{"outbounds", {{{"type", "socks"}, {"tag", "s"}, {"server", "127.0.0.1"}}}}}),
      g.registry, g.ctx);
  RecordingOutbound::failing = "s";
  try {
    g.manager.start();
    ADD_FAILURE() << "started";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "outbound/socks[s]: cannot start");
  }
  g.manager.close();
  EXPECT_EQ(g.log, (std::vector<std::string>{"close direct", "close s"}));
}

// Duplicate tags (outbounds and endpoints share them) refuse the build, naming the entry.
TEST(OutboundManager, DuplicateTagNamesTheEntry) {
  ManagerFixture f;
  try {
    f.manager.build(
        testing::configFrom({{"outbounds",
                              {{{"type", "socks"}, {"tag", "d"}, {"server", "127.0.0.1"}},
                               {{"type", "direct"}, {"tag", "d"}}}}}),
        f.registry, f.ctx);
    ADD_FAILURE() << "duplicate accepted";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "outbounds[1]: duplicate tag d");
  }
}

// What the engine cannot run (a type without a kind, a member its kind does not run, options its
// factory refuses) is left out with one warning; groups drop it, and only a group left empty or a
// detour through it refuses the build, naming both.
TEST(OutboundManager, LeavesOutWhatItCannotRun) {
  const nlohmann::json socksA = {{"type", "socks"}, {"tag", "a"}, {"server", "127.0.0.1"}};
  const nlohmann::json http = {{"type", "http"}, {"tag", "h"}, {"server", "127.0.0.1"}};
  const nlohmann::json socks4 = {
      {"type", "socks"}, {"tag", "s4"}, {"server", "127.0.0.1"}, {"version", "4"}};
  const nlohmann::json refused = {
      {"type", "trojan"}, {"tag", "t"}, {"server", "127.0.0.1"}, {"password", "p"}};
  const std::string httpWhy = "protocol \"http\" is not supported by this engine";
  struct Case {
    const char* name;
    nlohmann::json outbounds;
    std::map<std::string, std::string> leftOut;
    std::vector<std::string> built;  // tags in order, the implicit direct last
    std::string members;             // what the group "g" was built with
    std::string error;               // the build error, when it refuses
  } cases[] = {
      {"unknown type", {http, socksA}, {{"h", httpWhy}}, {"a", "direct"}, "", ""},
      {"member its kind does not run",
       {socks4, socksA},
       {{"s4", "not supported: version"}},
       {"a", "direct"},
       "",
       ""},
      {"factory refuses", {refused}, {{"t", "cipher refused"}}, {"direct"}, "", ""},
      {"group drops the member and its default",
       {http,
        socksA,
        {{"type", "selector"}, {"tag", "g"}, {"outbounds", {"h", "a"}}, {"default", "h"}}},
       {{"h", httpWhy}},
       {"a", "g", "direct"},
       "g: a default=",
       ""},
      {"group listing a group left out",
       {socksA,
        {{"type", "selector"}, {"tag", "g"}, {"outbounds", {"inner", "a"}}},
        {{"type", "selector"},
         {"tag", "inner"},
         {"outbounds", {"a"}},
         {"interrupt_exist_connections", true}}},
       {{"inner", "not supported: interrupt_exist_connections"}},
       {"a", "g", "direct"},
       "g: a default=",
       ""},
      {"group left empty",
       {http, {{"type", "selector"}, {"tag", "g"}, {"outbounds", {"h"}}}},
       {},
       {},
       "",
       "outbounds[1] (g): every member was left out; member \"h\": " + httpWhy},
      {"detour through it",
       {http, {{"type", "socks"}, {"tag", "a"}, {"server", "127.0.0.1"}, {"detour", "h"}}},
       {},
       {},
       "",
       "outbounds[1] (a) detour names outbound \"h\", which was left out: " + httpWhy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerFixture f;
    std::vector<std::string> warnings;
    log::LogSettings quiet;
    quiet.disabled = true;
    log::Logger logger(quiet, [&](log::Level level, const std::string& line) {
      if (level == log::Level::kWarn) warnings.push_back(line);
    });
    f.ctx.logger = &logger;
    std::string members;
    auto record = [&f](const option::Outbound& o,
                       protocol::BuildContext&) -> std::shared_ptr<adapter::Outbound> {
      return std::make_shared<RecordingOutbound>(o.tag, o.type, &f.log);
    };
    f.registry.addOutbound("socks", record, option::KeySet{"server", "detour"});
    f.registry.addOutbound(
        "selector",
        [&](const option::Outbound& o, protocol::BuildContext& ctx) {
          const auto& s = *o.as<option::SelectorOutboundOptions>();
          if (o.tag == "g") {
            members = "g:";
            for (const auto& m : s.outbounds) members += " " + m;
            members += " default=" + s.defaultTag;
          }
          return record(o, ctx);
        },
        option::KeySet{"outbounds", "default"});
    f.registry.addOutbound(
        "trojan",
        [](const option::Outbound&, protocol::BuildContext&) -> std::shared_ptr<adapter::Outbound> {
          throw std::invalid_argument("cipher refused");
        });
    try {
      f.manager.build(testing::configFrom({{"outbounds", c.outbounds}}), f.registry, f.ctx);
      EXPECT_EQ(c.error, "");
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.error);
      continue;
    }
    EXPECT_EQ(f.manager.leftOut(), c.leftOut);
    std::vector<std::string> built;
    for (const auto& o : f.manager.all()) built.push_back(o->tag());
    EXPECT_EQ(built, c.built);
    EXPECT_EQ(members, c.members);
    ASSERT_EQ(warnings.size(), c.leftOut.size());
    for (const auto& [tag, why] : c.leftOut) {
      EXPECT_EQ(f.manager.find(tag), nullptr);
      EXPECT_EQ(warnings.front(), "outbound \"" + tag + "\" left out: " + why);
      try {
        f.manager.requireKept("route.final", tag);
        ADD_FAILURE() << "left-out tag accepted";
      } catch (const std::exception& e) {
        EXPECT_EQ(e.what(),
                  "route.final names outbound \"" + tag + "\", which was left out: " + why);
      }
    }
    EXPECT_NO_THROW(f.manager.requireKept("route.final", "a"));
  }
}

}  // namespace
}  // namespace engine
