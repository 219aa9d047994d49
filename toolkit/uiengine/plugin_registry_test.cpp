#include "toolkit/uiengine/plugin_registry.h"

#include <gtest/gtest.h>

namespace tk::uiengine {
namespace {

struct Clock {
  virtual ~Clock() = default;
  virtual int now() = 0;
};
struct FixedClock : Clock {
  explicit FixedClock(int v) : value(v) {}
  int now() override { return value; }
  int value;
};
struct Unpublished {};

TEST(PluginRegistry, KeepsRegistrationOrderAndFindsPublishedInterfaces) {
  PluginRegistry registry;
  registry.registrarForPlugin("first");
  auto second = registry.registrarForPlugin("second");
  second->publish<Clock>(std::make_shared<FixedClock>(7));
  registry.registrarForPlugin("third");

  EXPECT_EQ(registry.pluginNames(), (std::vector<std::string>{"first", "second", "third"}));
  ASSERT_NE(registry.find<Clock>(), nullptr);
  EXPECT_EQ(registry.find<Clock>()->now(), 7);
  EXPECT_EQ(registry.publisherOf<Clock>(), "second");
  EXPECT_EQ(registry.find<Unpublished>(), nullptr);
  EXPECT_EQ(second->view(), nullptr);
}

TEST(PluginRegistry, ALaterPublicationReplacesTheEarlierOne) {
  PluginRegistry registry;
  registry.registrarForPlugin("a")->publish<Clock>(std::make_shared<FixedClock>(1));
  registry.registrarForPlugin("b")->publish<Clock>(std::make_shared<FixedClock>(2));
  EXPECT_EQ(registry.find<Clock>()->now(), 2);
  EXPECT_EQ(registry.publisherOf<Clock>(), "b");
}

}  // namespace
}  // namespace tk::uiengine
