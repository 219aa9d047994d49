// Which API addresses a profile may keep, and what confining one leaves.
#include "tarnwick-core/config/profile_api.h"

#include <gtest/gtest.h>

namespace tarnwick::config {
namespace {

TEST(ProfileApi, OnlyALoopbackApiWithASecretIsLeftAlone) {
  struct Case {
    std::string controller, secret;
    bool open;
    std::string confined;  // the address once confined
  };
  const Case cases[] = {
      {"0.0.0.0:19999", "", true, "127.0.0.1:19999"},
      {"0.0.0.0:19999", "s", true, "127.0.0.1:19999"},
      {"[::]:9090", "s", true, "127.0.0.1:9090"},
      {":9090", "s", true, "127.0.0.1:9090"},
      {"192.168.1.5:9090", "s", true, "127.0.0.1:9090"},
      {"127.0.0.1:9090", "", true, "127.0.0.1:9090"},
      {"127.0.0.1:9090", "s", false, ""},
      {"127.0.0.5:9090", "s", false, ""},
      {"[::1]:9090", "s", false, ""},
      {"localhost:9090", "s", false, ""},
      {"", "", false, ""},  // no API served
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.controller + " secret \"" + c.secret + "\"");
    engine::option::ClashApiOptions api;
    api.externalController = c.controller;
    api.secret = c.secret;
    api.externalUi = "ui";
    EXPECT_EQ(ProfileApiIsOpen(api), c.open);
    if (!c.open) continue;
    ConfineProfileApi(api, "kept");
    EXPECT_EQ(api.externalController, c.confined);
    EXPECT_EQ(api.secret, "kept");
    EXPECT_EQ(api.externalUi, "ui") << "the rest stays the profile's";
    EXPECT_FALSE(ProfileApiIsOpen(api));
  }
}

}  // namespace
}  // namespace tarnwick::config
