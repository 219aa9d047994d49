// The profile screens on the test display (Xvfb): the outbound editor in both views, the details
// page of a stored profile and of "new", and the update-interval dialog. Each writes a screenshot
// into the build's artifacts/profiles folder. The sheets that follow the account are shown over
// the account session in the start-up's tests (profile_account_pages_test.cpp).
#include "app/features/profile/view/profile_pages.h"

#include <gtest/gtest.h>
#include <gtkmm.h>

#include "app/core/testing/gtk_test.h"
#include "app/core/theme/theme_controller.h"
#include "app/features/profile/data/profile_outbounds.h"
#include "app/features/profile/view/profile_details_page.h"
#include "app/features/profile/testing/profile_pages_fixture.h"
#include "app/features/settings/view/settings_dialogs.h"
#include "toolkit/testing/display.h"

namespace app::features::profile {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

using ::app::core::testing::findNamed;

const std::string& kConfig = testing::kPagesConfig;

class ProfilePagesTest : public testing::ProfilePagesFixture {};

// The editor starts with three visible rows: the root, its outbounds and the first outbound. The
// test opens more of the tree, then switches to the text view and expects the same data in
// serialised form.
TEST_F(ProfilePagesTest, EditorTreeAndTextViews) {
  std::vector<Json> reports;
  details::JsonEditor editor(editorText(kConfig), [&](const Json& d) { reports.push_back(d); });
  editor.set_size_request(800, 600);
  show(editor);
  // The root and the outbounds are open; the outbound is collapsed with its summary.
  auto rows = editor.model().rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].summary, "{vless [proxy-a]}");
  // A row is addressed by its full path from the root, with strings for object keys and a
  // `std::size_t` for an array index. The outbound is opened first, then the `tls` object inside
  // it.
  editor.model().toggle({std::string("config"), std::string("outbounds"), std::size_t(0)});
  editor.model().toggle(
      {std::string("config"), std::string("outbounds"), std::size_t(0), std::string("tls")});
  // Brings the widgets up to the changed model at once, so that the screenshot shows the opened
  // rows.
  editor.renderNow();
  shot("editor-tree");
  editor.model().setView(details::Editors::text);
  editor.renderNow();
  EXPECT_EQ(std::string(editor.textView().get_buffer()->get_text()),
            details::stringifyData(editor.model().data()));
  shot("editor-text");
  // The editor is a local object, so it is taken out of the fixture's window before it is
  // destroyed at the end of the test.
  window_->remove();
}

TEST_F(ProfilePagesTest, DetailsOfAStoredProfileAndOfANewOne) {
  // The name holds markup characters on purpose: the entry must show them exactly as stored.
  ProfileEntry row = addServed("/sub", "My <Sub> & Co", true, kConfig);
  auto page = buildProfileDetailsPage(t, row.id, services, {});
  show(*page);
  auto* details = dynamic_cast<details::ProfileDetailsPage*>(page.get());
  // The page builds its form only once the profile's state has arrived; until then `nameEntry()`
  // is null, so the main loop is run until it appears.
  ASSERT_TRUE(tk::runUntil([&] {
    settle();
    return details->nameEntry() != nullptr;
  }));
  EXPECT_EQ(details->nameEntry()->get_text(), "My <Sub> & Co");
  ASSERT_TRUE(details->editor());
  EXPECT_EQ(details->editor()->model().rows().size(), 3u);
  shot("details-stored");
  window_->remove();
  page.reset();

  auto fresh = buildProfileDetailsPage(t, "new", services, {});
  show(*fresh);
  auto* empty = dynamic_cast<details::ProfileDetailsPage*>(fresh.get());
  ASSERT_TRUE(tk::runUntil([&] {
    settle();
    return empty->nameEntry() != nullptr;
  }));
  EXPECT_FALSE(empty->editor()) << "no editor for a new profile";
  ASSERT_TRUE(empty->urlEntry());
  empty->saveButton().clicked();
  settle();
  // The one entry left is the profile added at the start of this test.
  EXPECT_TRUE(database.profileEntries().all().size() == 1u) << "a blank form stores nothing";
  shot("details-new-invalid");
  window_->remove();
}

TEST_F(ProfilePagesTest, TheIntervalDialogTakesOnlyPortNumbersOrDisables) {
  ProfileEntry row = addServed("/sub", "Timed", true, kConfig);
  auto page = buildProfileDetailsPage(t, row.id, services, {});
  show(*page);
  auto* details = dynamic_cast<details::ProfileDetailsPage*>(page.get());
  ASSERT_TRUE(tk::runUntil([&] {
    settle();
    return details->nameEntry() != nullptr;
  }));
  // Reads the interval from the notifier's state and not from the page's label. A profile that is
  // not remote, or has no options, gives `nullopt`.
  auto interval = [&] {
    const auto* s = container.notifier(details::profileDetailsNotifierProvider(row.id)).details();
    const auto* remote = s ? s->profile.remote() : nullptr;
    return remote && remote->options ? std::optional(std::chrono::duration_cast<std::chrono::hours>(
                                                         remote->options->updateInterval)
                                                         .count())
                                     : std::nullopt;
  };
  // Opens the dialog through its row and answers it. The dialog is not returned to the test, so it
  // is searched for among the visible top-level windows. A failed ASSERT leaves only this lambda,
  // not the whole test.
  auto answer = [&](const std::string& text, bool disable) {
    findNamed<Gtk::Button>(*page, "profile-interval-row")->clicked();
    settle();
    settings::SettingsInputDialog* dialog = nullptr;
    for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
      if (auto* d = dynamic_cast<settings::SettingsInputDialog*>(w); d && d->is_visible())
        dialog = d;
    }
    ASSERT_TRUE(dialog) << text;
    ASSERT_TRUE(dialog->customButton()) << "the dialog offers Disable";
    dialog->field().set_text(text);
    (disable ? dialog->customButton() : dialog->okButton())->clicked();
    settle();
  };
  answer("12", false);
  EXPECT_EQ(interval(), 12);
  // Each value breaks the port check in its own way: 0 lies below the range, 007 has leading zeros
  // and 65536 is one above the largest port, 65535. The 12 set before must survive all three.
  for (const char* refused : {"0", "007", "65536"}) {
    answer(refused, false);
    EXPECT_EQ(interval(), 12) << refused << " changes nothing";
  }
  answer("65535", false);
  EXPECT_EQ(interval(), 65535);
  // Disable works with an empty field, so the text is not checked on that path.
  answer("", true);
  EXPECT_EQ(interval(), std::nullopt) << "Disable removes the interval";
  window_->remove();
}

}  // namespace
}  // namespace app::features::profile
