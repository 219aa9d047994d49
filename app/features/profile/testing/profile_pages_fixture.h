// The fixture of the profile screens' tests on the test display (header-only; tests only): the
// profile store (profile_test_store.h), a container whose profile repository is the store's, the
// pages' services over it, and a window to show a page in and take its screenshot into the
// build's artifacts/profiles folder. The fake core answers "generateConfig" with `kPagesConfig`.
#pragma once

#include <gtest/gtest.h>
#include <gtkmm.h>

#include <memory>
#include <string>

#include "app/core/testing/gtk_test.h"
#include "app/core/testing/screenshot.h"
#include "app/features/profile/view/profile_pages.h"
#include "app/features/profile/testing/profile_test_store.h"

namespace app::features::profile::testing {

// A selector over one VLESS node whose server name needs escaping in markup.
inline const std::string kPagesConfig =
    nlohmann::ordered_json{
        {"outbounds", nlohmann::ordered_json::array(
                          {{{"type", "selector"}, {"tag", "select"}, {"outbounds", {"proxy-a"}}},
                           {{"type", "vless"},
                            {"tag", "proxy-a"},
                            {"server", "127.0.0.1"},
                            {"server_port", 1080},
                            {"uuid", "3c9e71aa-5d2f-4e86-9b14-c07d2e5f8a33"},
                            {"tls", {{"enabled", true}, {"server_name", "<b>&name</b>"}}}}})}}
        .dump();

// The text on the clipboard, empty when it holds none.
inline std::string clipboardText() {
  auto clipboard = Gtk::Clipboard::get();
  return clipboard->wait_is_text_available() ? std::string(clipboard->wait_for_text()) : "";
}

class ProfilePagesFixture : public ::testing::Test, public ProfileTestStore {
 protected:
  ProfilePagesFixture()
      : container({profileRepositoryProvider.overrideWithValue(
            std::shared_ptr<ProfileRepository>(&repo, [](ProfileRepository*) {}))}) {}

  void SetUp() override {
    ASSERT_TRUE(::app::core::testing::openLightTestDisplay());
    fake.reply(
        "generateConfig",
        nlohmann::ordered_json{{"data", {{"config_content", kPagesConfig}}}, {"ok", true}}.dump());
    services.container = &container;
    window_ = std::make_unique<::app::core::testing::PageTestWindow>(868, 720, 5);
  }
  void TearDown() override { window_.reset(); }

  void show(Gtk::Widget& widget) { window_->showPage(widget); }
  void settle() { window_->settle(); }
  void shot(const std::string& name) {
    settle();
    ::app::core::testing::writeScreenshot(*window_, "profiles", name);
  }

  core::localization::Translations t;
  tk::state::Container container;
  ProfilePagesServices services;
  std::unique_ptr<::app::core::testing::PageTestWindow> window_;
};

}  // namespace app::features::profile::testing
