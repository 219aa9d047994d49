#include "toolkit/state/family.h"

#include <gtest/gtest.h>

#include <string>

#include "toolkit/async/main_loop.h"
#include "toolkit/state/provider.h"

namespace tk::state {
namespace {

TEST(ProviderFamily, OneProviderPerKeyWhoseStateFollowsItsListeners) {
  int builds = 0;
  ProviderFamily<std::string, Provider<std::string>> family{[&](const std::string& key) {
    return std::make_unique<Provider<std::string>>(
        [&builds, key](Ref&) {
          ++builds;
          return "state of " + key;
        },
        ProviderOptions{.name = "member " + key, .autoDispose = true});
  }};
  EXPECT_EQ(&family("a"), &family("a"));
  EXPECT_NE(&family("a"), &family("b"));

  Container c;
  auto a = c.listen(family("a"), [](const std::string*, const std::string&) {});
  auto b = c.listen(family("b"), [](const std::string*, const std::string&) {});
  EXPECT_EQ(c.read(family("a")), "state of a");
  EXPECT_EQ(c.read(family("b")), "state of b");
  EXPECT_EQ(builds, 2);

  a.cancel();
  drainMainLoop();
  EXPECT_FALSE(c.exists(family("a"))) << "an unwatched member drops its state";
  EXPECT_TRUE(c.exists(family("b")));
  EXPECT_EQ(c.read(family("a")), "state of a");
  EXPECT_EQ(builds, 3) << "read again, the member builds afresh";
}

}  // namespace
}  // namespace tk::state
