// The home page on the test display (Xvfb) over the fake repositories: the normal body
// disconnected and connected (screenshots in the build's artifacts/home folder), the columns of
// the status panels by width, the experimental-feature check, and the two empty bodies.
#include "app/features/home/view/home_page.h"

#include <gtest/gtest.h>
#include <gtkmm.h>

#include "app/core/localization/translations.h"
#include "app/core/testing/gtk_test.h"
#include "app/core/testing/screenshot.h"
#include "app/core/theme/theme_controller.h"
#include "app/features/connection/testing/connection_test_rig.h"
#include "app/features/connection/testing/fake_connection_core.h"
#include "app/features/profile/notifier/profile_notifiers.h"
#include "app/features/profile/testing/fake_profile_repository.h"
#include "app/features/stats/notifier/stats_notifier.h"
#include "app/features/stats/view/stats_overview.h"
#include "app/testing/accessibility.h"
#include "app/testing/layout_check.h"
#include "base/testing/test_paths.h"
#include "toolkit/testing/display.h"

namespace app::features::home {
namespace {

using namespace std::chrono_literals;
using connection::ConnectionStatus;

using ::app::core::testing::findNamed;

// The shown labels named `name` at or below `root`.
std::vector<Gtk::Label*> shownLabels(Gtk::Widget& root, const std::string& name) {
  std::vector<Gtk::Label*> out;
  // An unmapped widget ends the search for its whole subtree, since GTK maps no child under an
  // unmapped parent. Labels on hidden pages therefore never count as shown.
  if (!root.get_mapped()) return out;
  if (auto* label = dynamic_cast<Gtk::Label*>(&root); label && root.get_name() == name) {
    out.push_back(label);
  }
  if (auto* container = dynamic_cast<Gtk::Container*>(&root)) {
    for (auto* child : container->get_children()) {
      auto more = shownLabels(*child, name);
      out.insert(out.end(), more.begin(), more.end());
    }
  }
  return out;
}

// The characters (by their index) at which a line of `label`'s layout starts although Pango
// sees no break between words there: not a line break opportunity, or one inside a word.
std::vector<int> breaksInsideWords(Gtk::Label& label) {
  // The raw pointer stays valid after the temporary `RefPtr` is gone because the label keeps its
  // own reference to the layout. It must not be kept past a change of the label's text or width,
  // which can make the label drop that layout.
  PangoLayout* layout = label.get_layout()->gobj();
  int count = 0;
  // Pango returns one entry per character plus one for the end of the text, so `attrs` is indexed
  // by characters, not bytes.
  const PangoLogAttr* attrs = pango_layout_get_log_attrs_readonly(layout, &count);
  const char* text = pango_layout_get_text(layout);
  std::vector<int> out;
  for (GSList* l = pango_layout_get_lines_readonly(layout); l != nullptr; l = l->next) {
    const auto* line = static_cast<PangoLayoutLine*>(l->data);
    // A line's `start_index` counts bytes, so it is converted before it indexes `attrs`. Thai
    // letters take 3 bytes each in UTF-8: a line starting at byte 30 of purely Thai text starts at
    // character 10.
    const int i = static_cast<int>(g_utf8_pointer_to_offset(text, text + line->start_index));
    // The first line starts at 0 without any break before it. Skipping it also keeps `attrs[i -
    // 1]` below in range.
    if (i == 0 || i >= count) continue;
    // A permitted break alone is not enough: it must also stand at a word's start or after white
    // space. In "ab cd" a line starting at character 3 passes, as `c` starts a word after a space;
    // one starting at character 1 is reported.
    const bool betweenWords =
        attrs[i].is_line_break && (attrs[i].is_word_start || attrs[i - 1].is_white);
    if (!betweenWords) out.push_back(i);
  }
  return out;
}

// Fixture that joins the rig's fake repositories and virtual clock to a real window. A test sets
// the active profile and adjusts `services` first, then calls `show()`, and afterwards drives the
// page by taps and by pushing statuses into `repo`, calling `settle()` after each step so that
// queued work and layout are done before it checks anything.
class HomePageTest : public ::testing::Test, public connection::testing::ConnectionTestRig {
 protected:
  void SetUp() override {
    ASSERT_TRUE(::app::core::testing::openLightTestDisplay());
    // The stats repository reads the fake core and the rig's clock, so traffic rates depend only
    // on the values a test pushes and the time it advances, not on how fast the test runs.
    reset({stats::statsRepositoryProvider.overrideWithValue(
        std::make_shared<stats::StatsRepositoryImpl>(core, clock))});
    repo->status.add(ConnectionStatus::disconnected());
    // Set after `reset()`, which takes the overrides, so that the page reads its providers from
    // the container that has them.
    services.container = container.get();
    services.assets = &assets;
    // By default an update is only recorded by its profile id and none is ever reported as
    // running, so the update button of a remote profile stays usable.
    services.updateProfile = [this](profile::RemoteProfileEntity p) { updates.push_back(p.id); };
    services.updating = [](const std::string&) { return false; };
    services.serverCard = [] {
      auto* label = Gtk::make_managed<Gtk::Label>("node-1 (42 ms)");
      label->set_name("test_server_card");
      return label;
    };
    window_ = std::make_unique<Gtk::Window>();
    window_->set_default_size(868, 720);
  }
  void TearDown() override {
    // GoogleTest runs `TearDown` even when `SetUp` stopped at a failed assertion, for example
    // without a display; there is no window to take down then.
    if (!window_) return;
    window_->hide();
    // The page belongs to `page_`, not to the window, so it is detached before it is destroyed. A
    // test may have removed it already, in which case the window has no child. The window goes
    // last because `settle()` still needs it.
    if (window_->get_child()) window_->remove();
    page_.reset();
    settle();
    window_.reset();
  }
  // Builds the page and puts it in the window. The window holds a single child, so a test that
  // calls this again must first remove and drop the earlier page. Without `texts` the page uses
  // the fixture's `t`.
  void show(const core::localization::Translations* texts = nullptr) {
    page_ = buildHomePage({}, texts != nullptr ? *texts : t, services);
    window_->add(*page_);
    window_->show();
    settle();
  }
  void settle() { ::app::core::testing::settleWindow(*window_, 8); }
  profile::ProfileEntity remote() {
    profile::RemoteProfileEntity r;
    r.id = "R";
    r.active = true;
    // The name holds markup characters on purpose: the page has to cope with text that is not
    // valid Pango markup.
    r.name = "<b>Node & Co</b>";  // from a subscription header
    r.lastUpdate = profile::localTime(clock.wallNow());
    profile::SubscriptionInfo i;
    i.download = 300;
    i.total = 1000;
    // Counted from the real system clock, not the rig's. 30 hours is one whole day and 6 hours
    // over, so the summary reads "1 Days Remaining" however long the test takes within that
    // margin.
    i.expire = profile::localTime(std::chrono::system_clock::now() + 30h);
    r.subInfo = i;
    return r;
  }
  // Finds the button afresh at each call, going from the named circle up to its parent. A
  // reference from an earlier call must not be used once the connection's state has replaced the
  // body.
  ConnectionButton& button() {
    auto* b = findNamed<ConnectionButtonCircle>(*page_, "home_connection_button");
    EXPECT_NE(b, nullptr);
    return *dynamic_cast<ConnectionButton*>(b->get_parent());
  }

  // Declared before `page_`, so it is destroyed after it; the page is built with a reference to
  // these texts.
  core::localization::Translations t;
  std::unique_ptr<core::localization::Translations> localized;  // outlives the page
  // Shared between the stats repository made in `SetUp` and the tests, which push traffic samples
  // through its `stats`.
  std::shared_ptr<connection::testing::FakeConnectionCore> core =
      std::make_shared<connection::testing::FakeConnectionCore>();
  HomePageServices services;
  core::assets::AssetBundle assets{std::filesystem::path(::base::testing::binaryDir()) / "data"};
  std::vector<std::string> updates;
  // An update holder over a fake repository, for the tests that watch the update button.
  profile::testing::FakeProfileRepository updateProfiles;
  // Declared after `updateProfiles`, whose address it is given, so that it is destroyed first.
  profile::UpdateProfileFamily updateFamily{
      {&updateProfiles, nullptr, [](const profile::ProfileFailurePtr&) {}}, clock};
  std::unique_ptr<Gtk::Window> window_;
  std::unique_ptr<Gtk::Widget> page_;
};

TEST_F(HomePageTest, ConnectsFromTheButtonAndShowsTheLiveTraffic) {
  setActive(remote());
  show();
  auto& b = button();
  EXPECT_EQ(b.label(), "Tap To Connect");
  EXPECT_TRUE(b.circle().model().enabled);
  auto* summary = findNamed<Gtk::Label>(*page_, "home_subscription_summary");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(std::string(summary->get_text()), "1 Days Remaining");
  EXPECT_NE(findNamed<Gtk::Label>(*page_, "test_server_card"), nullptr);
  auto* proxies = findNamed<Gtk::Button>(*page_, "home_proxies");
  ASSERT_NE(proxies, nullptr);
  EXPECT_FALSE(proxies->get_sensitive()) << "the proxies need a connection";
  EXPECT_EQ(::app::testing::unnamedControls(*page_), std::vector<std::string>{})
      << "the panel's icon buttons are named for screen readers";
  ::app::core::testing::writeScreenshot(*window_, "home", "home-disconnected");

  b.circle().onTap();
  settle();
  EXPECT_EQ(repo->calls.back(), "connect R");
  // The fake repository records the connect call, and the test itself plays the engine by pushing
  // the statuses that would follow.
  repo->status.add(ConnectionStatus::connecting());
  repo->status.add(ConnectionStatus::connected());
  settle();
  // The first sample is the base from which the next one is measured. The last two values are
  // running totals, up and then down.
  core->stats.add({0, 0, 0, 0, 1000, 1000});
  clock.advance(500ms);
  // Half a second after the first sample the totals have grown by 512 KiB and 1024 KiB. Divided by
  // 0.5 s this gives the 1 MiB/s up and 2 MiB/s down expected below.
  core->stats.add({0, 0, 0, 0, 1000 + 512 * 1024, 1000 + 1024 * 1024});
  settle();
  // Looked up again because the body, and `b` with it, was replaced when the connection came up.
  auto& connected = button();
  EXPECT_EQ(connected.label(), "Connected");
  EXPECT_EQ(connected.circle().model().image, kConnectImage);
  auto* overview = findNamed<stats::SideBarStatsOverview>(*page_, "stats_overview");
  ASSERT_NE(overview, nullptr);
  EXPECT_EQ(overview->rates(), (std::pair<std::string, std::string>{"1MiB/s", "2MiB/s"}));
  auto* update = findNamed<Gtk::Button>(*page_, "home_update_profile");
  ASSERT_NE(update, nullptr);
  update->clicked();
  settle();
  EXPECT_EQ(updates, std::vector<std::string>{"R"});
  ::app::core::testing::writeScreenshot(*window_, "home", "home-connected");
}

// The update button over the profile's update holder: insensitive, for the eye and the screen
// reader, from the moment its update starts until it ends, without the page being drawn again.
TEST_F(HomePageTest, TheUpdateButtonIsInsensitiveWhileTheProfilesUpdateRuns) {
  // The fake now leaves each update pending in `heldUpdates` until the test completes it, which
  // gives time to look at the button while the update runs.
  updateProfiles.holdUpdates = true;
  profile::UpdateProfileFamily& family = updateFamily;
  services.updateProfile = [&family](profile::RemoteProfileEntity p) {
    auto holder = family.acquire(p.id);
    // The future is not awaited, so the callback's capture keeps the holder alive until the update
    // has ended.
    holder->updateProfile(std::move(p)).whenComplete([holder] {});
  };
  services.updating = [&family](const std::string& id) { return family.updating(id); };
  services.watchUpdates = [&family](std::function<void(const std::string&)> changed) {
    return family.changes().listen(std::move(changed));
  };
  setActive(remote());
  show();
  auto* update = findNamed<Gtk::Button>(*page_, "home_update_profile");
  ASSERT_NE(update, nullptr);
  EXPECT_TRUE(update->get_sensitive());

  update->clicked();
  settle();
  ASSERT_EQ(updateProfiles.calls, std::vector<std::string>{"update R"});
  EXPECT_FALSE(update->get_sensitive()) << "the update runs";
  EXPECT_FALSE(::app::testing::accessibleEnabled(*update));
  ::app::core::testing::writeScreenshot(*window_, "home", "home-updating");
  // `clicked()` emits the signal even on an insensitive button, so this reaches the code behind
  // the button instead of stopping at GTK's input handling.
  update->clicked();
  settle();
  EXPECT_EQ(updateProfiles.calls.size(), 1u) << "a second update while one runs starts nothing";

  updateProfiles.heldUpdates.front().setValue(profile::ProfileResult<tk::Unit>(tk::Unit{}));
  settle();
  // The same pointer shows that the button was changed in place and not built again.
  EXPECT_EQ(findNamed<Gtk::Button>(*page_, "home_update_profile"), update);
  EXPECT_TRUE(update->get_sensitive()) << "the update ended";
}

TEST_F(HomePageTest, AFailedConnectLeavesTheButtonNamedByWhatATapDoes) {
  setActive(remote());
  show();
  // Makes the fake repository's next connect fail, so the page goes through its failure path with
  // no status pushed by the test.
  repo->failures["connect"] = connection::connection_failure::missingPrivilege();
  button().circle().onTap();
  settle();
  auto& b = button();
  ASSERT_EQ(repo->calls.back(), "connect R");
  EXPECT_EQ(b.label(), "") << "the failed state shows no status text";
  EXPECT_EQ(b.circle().model().tap, ButtonTap::connect);
  EXPECT_EQ(::app::testing::accessibleName(b.circle()), "Tap To Connect")
      << "a screen reader still hears what the circle does";
}

// The circle is a button to a screen reader and on the keyboard: its accessible's "click", and
// Enter or Space while it has the focus, connect and disconnect as a tap does; while the circle
// is disabled (connecting) neither runs and the accessible reads as disabled; the focus shows as
// a mark around it.
TEST_F(HomePageTest, TheButtonsActionAndKeysDoWhatATapDoes) {
  setActive(remote());
  show();
  auto& circle = button().circle();
  EXPECT_EQ(::app::testing::accessibleActions(circle), std::vector<std::string>{"click"});
  EXPECT_EQ(atk_object_get_role(gtk_widget_get_accessible(GTK_WIDGET(circle.gobj()))),
            ATK_ROLE_PUSH_BUTTON);
  EXPECT_TRUE(circle.get_can_focus());

  EXPECT_TRUE(::app::testing::doAccessibleAction(circle));
  settle();
  ASSERT_FALSE(repo->calls.empty());
  EXPECT_EQ(repo->calls.back(), "connect R");
  repo->status.add(ConnectionStatus::connected());
  settle();

  ::app::testing::focusWindow(*window_);
  button().circle().grab_focus();
  settle();
  // Draws the same circle with the window's focus marks switched off and then on again, so the two
  // pictures can differ only by the focus mark.
  const auto unfocused = [&] {
    window_->set_focus_visible(false);
    auto pixels = ::app::testing::drawnPixels(button().circle());
    window_->set_focus_visible(true);
    return pixels;
  }();
  EXPECT_NE(::app::testing::drawnPixels(button().circle()), unfocused)
      << "the focus shows on the circle";
  // The connection is up at this point, so the expected calls alternate, starting with a
  // disconnect. Reordering the keys means reordering the calls.
  const std::pair<guint, const char*> keys[] = {{GDK_KEY_Return, "disconnect"},
                                                {GDK_KEY_space, "connect R"},
                                                {GDK_KEY_KP_Enter, "disconnect"}};
  for (auto [key, call] : keys) {
    // The connection notifier's guards run on this virtual clock; stepping it lets the next toggle
    // through so soon after the last one.
    clock.advance(2s);
    button().circle().grab_focus();  // the body, and its circle, are new after each change
    EXPECT_TRUE(::app::testing::pressKey(*window_, key)) << call;
    settle();
    EXPECT_EQ(repo->calls.back(), call) << "key " << gdk_keyval_name(key);
    // Pushes the status that the recorded call would lead to, so that the next key finds the
    // circle in the opposite state.
    repo->status.add(std::string(call) == "disconnect" ? ConnectionStatus::disconnected()
                                                       : ConnectionStatus::connected());
    settle();
  }

  repo->status.add(ConnectionStatus::connecting());
  settle();
  const std::size_t calls = repo->calls.size();
  auto& busy = button().circle();
  EXPECT_FALSE(busy.model().enabled);
  EXPECT_FALSE(::app::testing::accessibleEnabled(busy));
  EXPECT_FALSE(::app::testing::doAccessibleAction(busy));
  busy.grab_focus();
  ::app::testing::pressKey(*window_, GDK_KEY_Return);
  settle();
  EXPECT_EQ(repo->calls.size(), calls) << "a disabled circle takes no action";
}

TEST_F(HomePageTest, PanelsTakeTwoColumnsFrom480Pixels) {
  setActive(profile::LocalProfileEntity{"L", true, "Local"});
  show();
  auto* update = findNamed<Gtk::Button>(*page_, "home_update_profile");
  ASSERT_NE(update, nullptr);
  EXPECT_FALSE(update->get_sensitive()) << "a local profile has nothing to update";
  EXPECT_EQ(findNamed<Gtk::Label>(*page_, "home_subscription_summary"), nullptr);
  for (int width : {479 + 32, 480 + 32}) {  // the body's margins are 16 px each side
    window_->resize(width, 720);
    settle();
    auto* panels = findNamed<Gtk::Box>(*page_, "home_status_panels");
    ASSERT_NE(panels, nullptr);
    auto* inner = dynamic_cast<Gtk::Box*>(panels->get_children().front());
    ASSERT_NE(inner, nullptr);
    // Compared with the width the panels really got, since a resize is only a request. Window
    // widths of 511 and 512 should leave 479 and 480 pixels, one on each side of the limit.
    EXPECT_EQ(inner->get_orientation() == Gtk::ORIENTATION_HORIZONTAL,
              panels->get_allocated_width() >= 480)
        << "width " << panels->get_allocated_width();
  }
}

// In the languages with the longest words, at the narrowest width of two columns and a wider one:
// the stats cards' titles break only between words (the Thai title is one run Pango finds no
// break in, so the cards stack where two columns cannot hold it) and the page fits the window.
TEST_F(HomePageTest, StatsTitlesBreakOnlyBetweenWords) {
  using core::localization::AppLocale;
  setActive(remote());
  for (AppLocale locale : {AppLocale::th, AppLocale::ru}) {
    // Replacing the previous texts is possible here only because the page built with them was
    // dropped at the end of the last round.
    localized = core::localization::build(locale).value();
    for (int width : {480 + 32, 868}) {
      const std::string what =
          std::string(core::localization::name(locale)) + " at " + std::to_string(width);
      window_->resize(width, 900);  // tall enough to show the stacked cards
      show(localized.get());
      const auto titles = shownLabels(*page_, "stats_card_title");
      // Stops if no title is shown, since the loop below would otherwise pass without checking
      // anything.
      ASSERT_EQ(titles.size(), 1u) << what;
      for (Gtk::Label* title : titles) {
        EXPECT_EQ(breaksInsideWords(*title), std::vector<int>{})
            << what << ": \"" << title->get_text() << "\" in " << title->get_allocated_width()
            << " px";
      }
      // GTK gives a window at least its content's minimum width, so a page too wide for the
      // request shows up as a larger allocation.
      EXPECT_EQ(window_->get_allocated_width(), width) << what << ": the page widened the window";
      EXPECT_EQ(::app::testing::layoutFaults(*page_, *window_), std::vector<std::string>{}) << what;
      ::app::core::testing::writeScreenshot(
          *window_, "home",
          "stats-" + std::string(core::localization::name(locale)) + "-" + std::to_string(width));
      window_->remove();
      page_.reset();
      settle();
    }
  }
}

TEST_F(HomePageTest, ExperimentalOptionsAskBeforeConnecting) {
  setActive(profile::LocalProfileEntity{"L", true, "Local"});
  int asked = 0;
  bool answer = false;
  services.hasExperimentalFeatures = [] { return true; };
  // `answer` is captured by reference and read at each call, so the test can refuse the first
  // connect and accept the second with the same page.
  services.showExperimentalNotice = [&](Gtk::Widget&) {
    ++asked;
    return tk::makeValueFuture(answer);
  };
  show();
  button().circle().onTap();
  settle();
  EXPECT_EQ(asked, 1);
  // Counted over all the calls, as the list may well be empty after a refusal and `back()` would
  // then be invalid.
  EXPECT_EQ(std::count(repo->calls.begin(), repo->calls.end(), "connect L"), 0);
  answer = true;
  clock.advance(2s);
  button().circle().onTap();
  settle();
  EXPECT_EQ(repo->calls.back(), "connect L");
  repo->status.add(ConnectionStatus::connected());
  settle();
  clock.advance(2s);
  button().circle().onTap();  // disconnecting asks nothing
  settle();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(repo->calls.back(), "disconnect");
}

// The body is built anew when the connection comes up or goes down; the bodies it replaces go,
// so nothing built with the page's translations outlives the page. The language switch of the
// app drops the page and its translations this way, and the next connect must touch neither.
TEST_F(HomePageTest, ReplacedBodiesGoWithThePage) {
  setActive(remote());
  auto texts = core::localization::buildSync(core::localization::AppLocale::en);
  ASSERT_TRUE(texts.has_value());
  // The test owns these texts itself, apart from the fixture's, so that it can destroy them while
  // the container and its notifiers live on.
  std::unique_ptr<core::localization::Translations> pageTexts = std::move(*texts);
  page_ = buildHomePage({}, *pageTexts, services);
  window_->add(*page_);
  window_->show();
  settle();
  button().circle().onTap();
  settle();
  repo->status.add(ConnectionStatus::connecting());
  repo->status.add(ConnectionStatus::connected());
  settle();
  ASSERT_EQ(button().label(), "Connected");
  window_->remove();
  page_.reset();
  pageTexts.reset();
  settle();
  // With page and texts gone, these changes would reach any replaced body that still listened, and
  // it would then use freed translations.
  repo->status.add(ConnectionStatus::disconnecting());
  repo->status.add(ConnectionStatus::disconnected());
  settle();
  // The notifier has followed the statuses to the end, which shows that they were delivered after
  // the page was gone.
  EXPECT_EQ(connection::connectionStatusOf(container->read(connection::connectionNotifierProvider))
                ->kind(),
            ConnectionStatus::Kind::disconnected);
}

TEST_F(HomePageTest, EmptyBodiesOfferTheWayOn) {
  std::vector<std::string> opened;
  services.openUri = [&](const std::string& uri) { opened.push_back(uri); };
  bool signedIn = false;
  int logouts = 0;
  tk::StreamController<bool> account;
  services.signedIn = [&] { return signedIn; };
  services.logout = [&] { ++logouts; };
  services.watchAccount = [&](std::function<void()> changed) {
    // The event's value is ignored: it only tells the page to ask `signedIn` again. That is why
    // `signedIn` is changed before the event is added below.
    return account.stream().listen([changed](const bool&) { changed(); });
  };
  // Together with the missing active profile this selects the body for a user with no profiles at
  // all; the `true` added later selects the one that asks to choose a profile.
  profiles->hasAny.add(profile::ProfileResult<bool>(false));
  setActive(std::nullopt);
  show();
  auto* text = findNamed<Gtk::Label>(*page_, "home_empty_profiles_text");
  ASSERT_NE(text, nullptr);
  // `get_label()` returns the markup and `get_text()` the text as shown. The first must hold an
  // anchor, and the second must have no Markdown link syntax left over.
  EXPECT_NE(std::string(text->get_label()).find("<a href=\""), std::string::npos);
  EXPECT_EQ(std::string(text->get_text()).find("]("), std::string::npos) << "the link is a link";
  auto* login = findNamed<Gtk::Button>(*page_, "home_login_button");
  ASSERT_NE(login, nullptr);
  ::app::core::testing::writeScreenshot(*window_, "home", "home-no-profiles");
  // Finds the button anew each time, as a change of the account may rebuild it, and reads the last
  // child of its box, the label. If the button is built differently the result is empty and the
  // comparison fails without a crash.
  auto buttonText = [&] {
    auto* b = findNamed<Gtk::Button>(*page_, "home_login_button");
    auto* box = b ? dynamic_cast<Gtk::Box*>(b->get_child()) : nullptr;
    auto* label = box ? dynamic_cast<Gtk::Label*>(box->get_children().back()) : nullptr;
    return label ? std::string(label->get_text()) : std::string();
  };
  EXPECT_EQ(buttonText(), "Login");
  signedIn = true;
  account.add(true);
  settle();
  EXPECT_EQ(buttonText(), "Logout");
  findNamed<Gtk::Button>(*page_, "home_login_button")->clicked();
  settle();
  EXPECT_EQ(logouts, 1);

  profiles->hasAny.add(profile::ProfileResult<bool>(true));
  settle();
  EXPECT_NE(findNamed<Gtk::Button>(*page_, "home_profiles_button"), nullptr);
  ::app::core::testing::writeScreenshot(*window_, "home", "home-no-active-profile");
}

}  // namespace
}  // namespace app::features::home
