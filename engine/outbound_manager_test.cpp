#include "engine/outbound_manager.h"

#include <gtest/gtest.h>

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
  adapter::Task<adapter::StreamPtr> dialTcp(const adapter::Socksaddr&, const adapter::Metadata&) override {
    throw std::runtime_error("no dialling");
  }
  adapter::Task<adapter::PacketConnPtr> listenPacket(const adapter::Socksaddr&, const adapter::Metadata&) override {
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
    auto make = [this](const option::Outbound& o, protocol::BuildContext&) -> std::shared_ptr<adapter::Outbound> {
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
  auto config = testing::configFrom({{"outbounds",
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
  EXPECT_EQ(f.log, (std::vector<std::string>{"start b", "start a", "start g", "start direct", "close direct",
                                             "close g", "close a", "close b"}));
  EXPECT_EQ(f.manager.release().size(), 4u);
  EXPECT_EQ(f.manager.find("a"), nullptr);
}

// Groups naming each other start once each; a failing start names the outbound, and close still
// reaches the ones that never started.
TEST(OutboundManager, GroupLoopsStartOnceAndAFailureNamesTheOutbound) {
  ManagerFixture f;
  auto config = testing::configFrom({{"outbounds",
                                      {{{"type", "selector"}, {"tag", "x"}, {"outbounds", {"y"}}},
                                       {{"type", "selector"}, {"tag", "y"}, {"outbounds", {"x"}}}}}});
  f.manager.build(config, f.registry, f.ctx);
  f.manager.start();
  EXPECT_EQ(f.log, (std::vector<std::string>{"start y", "start x", "start direct"}));

  ManagerFixture g;
  g.manager.build(testing::configFrom({{"outbounds", {{{"type", "socks"}, {"tag", "s"}, {"server", "127.0.0.1"}}}}}),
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

// Building names the entry: duplicate tags (outbounds and endpoints share them), unknown types
// and members a kind does not run.
TEST(OutboundManager, BuildErrorsNameTheEntry) {
  struct Case {
    nlohmann::json document;
    protocol::UsedKeys used;
    std::string message;
  } cases[] = {
      {{{"outbounds", {{{"type", "socks"}, {"tag", "d"}, {"server", "127.0.0.1"}},
                       {{"type", "direct"}, {"tag", "d"}}}}},
       std::nullopt, "outbounds[1]: duplicate tag d"},
      {{{"outbounds", {{{"type", "http"}, {"tag", "h"}, {"server", "127.0.0.1"}}}}},
       std::nullopt, "outbounds[0] (h): protocol \"http\" is not supported by this engine"},
      {{{"outbounds", {{{"type", "socks"}, {"tag", "s"}, {"server", "127.0.0.1"}, {"version", "4"}}}}},
       option::KeySet{"server"}, "outbounds[0] (s): not supported: version"},
  };
  for (const auto& c : cases) {
    ManagerFixture f;
    if (c.used) {
      f.registry.addOutbound("socks", [&f](const option::Outbound& o, protocol::BuildContext&) -> std::shared_ptr<adapter::Outbound> {
        return std::make_shared<RecordingOutbound>(o.tag, o.type, &f.log);
      }, c.used);
    }
    try {
      f.manager.build(testing::configFrom(c.document), f.registry, f.ctx);
      ADD_FAILURE() << c.message;
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace engine
