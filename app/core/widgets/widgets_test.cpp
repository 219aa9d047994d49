#include <gtest/gtest.h>
#include <gtkmm.h>

#include <unordered_set>

#include "app/core/widgets/adaptive_menu.h"
#include "app/core/widgets/animated_text.h"
#include "app/core/widgets/animated_visibility.h"
#include "app/core/widgets/child_widgets.h"
#include "app/core/widgets/dialog_lifetime.h"
#include "app/core/widgets/drawable_text.h"
#include "app/core/widgets/icon_button.h"
#include "app/core/widgets/skeleton.h"
#include "app/core/widgets/spaced_widgets.h"
#include "app/core/widgets/tip_card.h"
#include "toolkit/testing/display.h"

namespace app::core::widgets {
namespace {

// GTK with animations off, so transitions complete at once.
class WidgetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tk::testing::openTestDisplay()) << "this test needs a display (run under Xvfb)";
    Gtk::Main::init_gtkmm_internals();
    Gtk::Settings::get_default()->property_gtk_enable_animations() = false;
  }
  static void drain() {
    while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
  }
};

TEST(SkeletonBox, SizesAndCentresThePlaceholder) {
  struct Case {
    const char* what;
    std::optional<double> width;
    double height;
    std::optional<double> factor;
    SkeletonBox expected;
  };
  // An allocation of 200 x 40.
  const Case cases[] = {
      {"fixed size", 80, 20, std::nullopt, {60, 10, 80, 20}},
      {"factor without width fills its share", std::nullopt, 20, 0.5, {50, 10, 100, 20}},
      {"width inside the factor's share", 40, 20, 0.5, {80, 10, 40, 20}},
      {"width wider than the share is cut", 150, 20, 0.5, {50, 10, 100, 20}},
      {"no width, no factor: the full width", std::nullopt, 40, std::nullopt, {0, 0, 200, 40}},
      {"taller than the allocation", 80, 90, std::nullopt, {60, 0, 80, 40}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(skeletonBox(200, 40, c.width, c.height, c.factor), c.expected) << c.what;
  }
}

TEST(AdaptiveMenuItem, EqualityAndHashCoverAllFourFields) {
  MenuAction open = menuAction([] {});
  MenuAction other = menuAction([] {});
  const AdaptiveMenuItem base{"Open", "document-open", open, std::nullopt};
  struct Case {
    const char* what;
    AdaptiveMenuItem item;
    bool equal;
  };
  const Case cases[] = {
      {"same fields", {"Open", "document-open", open, std::nullopt}, true},
      {"other title", {"Close", "document-open", open, std::nullopt}, false},
      {"no icon", {"Open", std::nullopt, open, std::nullopt}, false},
      {"an equal-looking but distinct action",
       {"Open", "document-open", other, std::nullopt},
       false},
      {"no action", {"Open", "document-open", nullptr, std::nullopt}, false},
      {"with sub-items", {"Open", "document-open", open, std::vector<AdaptiveMenuItem>{}}, false},
  };
  AdaptiveMenuItemHash hash;
  for (const auto& c : cases) {
    EXPECT_EQ(base == c.item, c.equal) << c.what;
    if (c.equal) {
      EXPECT_EQ(hash(base), hash(c.item)) << c.what;
    }
  }
  const AdaptiveMenuItem nested{"More", std::nullopt, nullptr, std::vector{base}};
  std::unordered_set<AdaptiveMenuItem, AdaptiveMenuItemHash> set{nested, base, base};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(AdaptiveMenuItem{"More", std::nullopt, nullptr, std::vector{base}}));
}

std::string labelOf(Gtk::MenuItem* entry) {
  auto* row = dynamic_cast<Gtk::Box*>(entry->get_child());
  for (Gtk::Widget* w : row->get_children()) {
    if (auto* l = dynamic_cast<Gtk::Label*>(w)) return l->get_text();
  }
  return {};
}

TEST_F(WidgetsTest, AdaptiveMenuBuildsEntriesAndSubMenusToAnyDepth) {
  std::vector<std::string> ran;
  auto act = [&](std::string name) { return menuAction([&ran, name] { ran.push_back(name); }); };
  const std::vector<AdaptiveMenuItem> items = {
      {"Edit", "document-edit-symbolic", act("edit"), std::nullopt},
      {"Share", std::nullopt, act("share-parent"),
       std::vector<AdaptiveMenuItem>{
           {"Copy link", std::nullopt, act("copy"), std::nullopt},
           {"More", std::nullopt, nullptr,
            std::vector<AdaptiveMenuItem>{{"QR code", std::nullopt, act("qr"), std::nullopt}}},
       }},
  };
  AdaptiveMenu menu(items, [](std::function<void()> toggle) {
    auto* button = Gtk::make_managed<Gtk::Button>("⋮");
    button->signal_clicked().connect(toggle);
    return button;
  });
  auto entries = menu.menu().get_children();
  ASSERT_EQ(entries.size(), 2u);
  auto* edit = dynamic_cast<Gtk::MenuItem*>(entries[0]);
  auto* share = dynamic_cast<Gtk::MenuItem*>(entries[1]);
  EXPECT_EQ(labelOf(edit), "Edit");
  EXPECT_EQ(edit->get_submenu(), nullptr);
  ASSERT_NE(share->get_submenu(), nullptr);
  auto sub = share->get_submenu()->get_children();
  ASSERT_EQ(sub.size(), 2u);
  auto* more = dynamic_cast<Gtk::MenuItem*>(sub[1]);
  ASSERT_NE(more->get_submenu(), nullptr);
  auto* qr = dynamic_cast<Gtk::MenuItem*>(more->get_submenu()->get_children().at(0));
  EXPECT_EQ(labelOf(qr), "QR code");

  edit->activate();
  share->activate();  // an entry with sub-items never runs its own action
  qr->activate();
  EXPECT_EQ(ran, (std::vector<std::string>{"edit", "qr"}));

  Gtk::Window window;
  window.add(menu);
  window.show_all();
  drain();
  EXPECT_FALSE(menu.isOpen());
  dynamic_cast<Gtk::Button*>(menu.control())->clicked();
  drain();
  EXPECT_TRUE(menu.isOpen());
  menu.toggle();
  drain();
  EXPECT_FALSE(menu.isOpen());
}

TEST_F(WidgetsTest, SpaceByPutsTwoPixelGapsBetweenElementsOnly) {
  Gtk::Label a("a"), b("b"), c("c");
  EXPECT_TRUE(spaceBy({}).empty());
  EXPECT_EQ(spaceBy({&a}), std::vector<Gtk::Widget*>{&a});
  auto spaced = spaceBy({&a, &b, &c});
  ASSERT_EQ(spaced.size(), 5u);
  EXPECT_EQ(spaced[0], &a);
  EXPECT_EQ(spaced[2], &b);
  EXPECT_EQ(spaced[4], &c);
  Gtk::Box column(Gtk::ORIENTATION_VERTICAL);
  for (Gtk::Widget* w : spaced) column.pack_start(*w, Gtk::PACK_SHRINK);  // owns the gaps
  for (int i : {1, 3}) {
    int w = 0, h = 0;
    spaced[i]->get_size_request(w, h);
    EXPECT_EQ(h, 2);
  }
}

TEST_F(WidgetsTest, AnimatedTextSwitchesOnlyOnANewText) {
  AnimatedText text("Connecting");
  Gtk::Window window;
  window.add(text);
  window.show_all();
  drain();
  Gtk::Widget* before = text.get_visible_child();
  EXPECT_EQ(text.currentLabel().get_text(), "Connecting");
  EXPECT_EQ(text.get_transition_duration(), 250u);

  EXPECT_FALSE(text.setText("Connecting"));
  EXPECT_EQ(text.get_visible_child(), before);

  EXPECT_TRUE(text.setText("Connected"));
  drain();
  EXPECT_NE(text.get_visible_child(), before);
  EXPECT_EQ(dynamic_cast<Gtk::Label*>(text.get_visible_child())->get_text(), "Connected");
  EXPECT_EQ(text.text(), "Connected");
}

TEST_F(WidgetsTest, AnimatedVisibilityCollapsesToNoHeight) {
  Gtk::Label child("details");
  AnimatedVisibility visibility(child, true);
  Gtk::Box column(Gtk::ORIENTATION_VERTICAL);
  column.pack_start(visibility, Gtk::PACK_SHRINK);
  Gtk::Window window;
  window.set_default_size(300, 200);
  window.add(column);
  window.show_all();
  drain();
  EXPECT_TRUE(visibility.get_child_revealed());
  EXPECT_EQ(child.get_opacity(), 1);
  EXPECT_GT(visibility.get_allocated_height(), 0);
  EXPECT_EQ(visibility.get_allocated_width(), 300);

  visibility.setShown(false);
  drain();
  EXPECT_FALSE(visibility.shown());
  EXPECT_FALSE(visibility.get_child_revealed());
  EXPECT_EQ(child.get_opacity(), 0);
  int minimum = 0, natural = 0;
  visibility.get_preferred_height(minimum, natural);
  EXPECT_EQ(natural, 0);
  EXPECT_EQ(visibility.get_transition_duration(), 200u);

  visibility.setShown(true);
  drain();
  EXPECT_TRUE(visibility.get_child_revealed());
  EXPECT_EQ(child.get_opacity(), 1);
}

TEST_F(WidgetsTest, TipCardAndShimmerShowTheirState) {
  TipCard card("Pull to refresh");
  EXPECT_EQ(card.messageLabel().get_text(), "Pull to refresh");
  EXPECT_EQ(card.get_margin_start(), 12);
  EXPECT_EQ(card.get_margin_end(), 12);
  EXPECT_EQ(card.get_margin_top(), 4);
  EXPECT_EQ(card.get_margin_bottom(), 4);
  EXPECT_EQ(card.messageLabel().get_margin_start(), 8);
  EXPECT_TRUE(card.get_style_context()->has_class("vex-card"));

  ShimmerSkeleton shimmer(120, 16);
  int w = 0, h = 0;
  shimmer.get_size_request(w, h);
  EXPECT_EQ(w, 120);
  EXPECT_EQ(h, 16);
  Gtk::Box column(Gtk::ORIENTATION_VERTICAL);
  column.pack_start(card);
  column.pack_start(shimmer);
  Gtk::Window window;
  window.add(column);
  EXPECT_FALSE(shimmer.shimmering());
  window.show_all();
  drain();
  EXPECT_TRUE(shimmer.shimmering());
  window.hide();
  drain();
  EXPECT_FALSE(shimmer.shimmering());
}

// A label that tells when it is gone.
struct WatchedLabel : Gtk::Label {
  explicit WatchedLabel(bool& gone) : gone_(gone) {}
  ~WatchedLabel() override { gone_ = true; }
  bool& gone_;
};

TEST_F(WidgetsTest, ClearChildrenDeletesWhatTheViewMadeAndKeepsItsOwnWidgets) {
  // A box holding a made child and one of its owner's own widgets.
  {
    Gtk::Box box(Gtk::ORIENTATION_VERTICAL);
    bool madeGone = false, keptGone = false;
    WatchedLabel kept(keptGone);
    box.add(*Gtk::make_managed<WatchedLabel>(madeGone));
    box.add(kept);
    clearChildren(box, {&kept});
    drain();
    EXPECT_TRUE(madeGone) << "a made child taken out lives on";
    EXPECT_FALSE(keptGone);
    EXPECT_TRUE(box.get_children().empty());
  }
  // A list box, which wraps each child in a row of its own: the row goes with its child.
  {
    Gtk::ListBox list;
    bool madeGone = false;
    list.append(*Gtk::make_managed<WatchedLabel>(madeGone));
    clearChildren(list);
    drain();
    EXPECT_TRUE(madeGone) << "a made row taken out lives on";
    EXPECT_TRUE(list.get_children().empty());
  }
}

// A flag the label's fonts cannot draw goes with the space before it; text without flags, and
// flags the fonts do draw, stay as they are.
TEST_F(WidgetsTest, DrawableTextDropsOnlyFlagsTheFontsLack) {
  Gtk::Label label;
  const std::string flag = "\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3";  // CN
  const bool drawn = label.create_pango_layout(flag)->get_unknown_glyphs_count() == 0;
  const std::pair<std::string, std::string> cases[] = {
      {"China (cn) " + flag, drawn ? "China (cn) " + flag : "China (cn)"},
      {flag + " China", drawn ? flag + " China" : "China"},
      {"A " + flag + " B", drawn ? "A " + flag + " B" : "A B"},
      {"Other", "Other"},
      {"", ""},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(drawableText(label, text), shown) << text;
}

// The icon a button shows: its only child, an image of the icon theme.
std::string shownIcon(Gtk::Button& button, Gtk::IconSize* size = nullptr) {
  auto* image = dynamic_cast<Gtk::Image*>(button.get_child());
  if (image == nullptr) return "";
  if (size != nullptr) *size = Gtk::IconSize(image->property_icon_size().get_value());
  return image->get_icon_name();
}

TEST_F(WidgetsTest, IconButtonsShowTheirIconAndAreNamedByTheirLabel) {
  struct Case {
    const char* what;
    IconLabel labelAs;
    Gtk::IconSize size;
    const char* tooltip;
  };
  const Case cases[] = {
      {"label as tooltip and name", IconLabel::tooltipAndName, Gtk::ICON_SIZE_BUTTON, "Refresh"},
      {"label as name only", IconLabel::nameOnly, Gtk::ICON_SIZE_BUTTON, ""},
      {"a menu-sized icon", IconLabel::tooltipAndName, Gtk::ICON_SIZE_MENU, "Refresh"},
  };
  for (const auto& c : cases) {
    Gtk::Button* made = iconButton("view-refresh-symbolic", "Refresh", c.size, c.labelAs);
    Gtk::Button held;
    makeIconButton(held, "view-refresh-symbolic", "Refresh", c.size, c.labelAs);
    for (Gtk::Button* button : {made, &held}) {
      Gtk::IconSize size = Gtk::ICON_SIZE_INVALID;
      EXPECT_EQ(shownIcon(*button, &size), "view-refresh-symbolic") << c.what;
      EXPECT_EQ(size, c.size) << c.what;
      EXPECT_EQ(button->get_relief(), Gtk::RELIEF_NONE) << c.what;
      EXPECT_EQ(std::string(button->get_tooltip_text()), c.tooltip) << c.what;
      EXPECT_EQ(std::string(button->get_accessible()->get_name()), "Refresh") << c.what;
    }
    delete made;
  }
}

TEST_F(WidgetsTest, AMenuButtonMadeAnIconButtonShowsTheIconInsteadOfItsArrow) {
  Gtk::MenuButton button;
  makeIconButton(button, "view-sort-ascending-symbolic", "Sort");
  EXPECT_EQ(shownIcon(button), "view-sort-ascending-symbolic");
  EXPECT_EQ(button.get_children().size(), 1u);
}

TEST_F(WidgetsTest, IconImageKeepsItsSizeOrTakesTheGivenPixels) {
  const std::pair<int, int> cases[] = {{0, -1}, {16, 16}, {48, 48}};
  for (const auto& [pixels, shown] : cases) {
    std::unique_ptr<Gtk::Image> image(
        iconImage("network-server-symbolic", Gtk::ICON_SIZE_DIALOG, pixels));
    EXPECT_EQ(image->get_pixel_size(), shown) << pixels;
    EXPECT_EQ(image->get_icon_name(), "network-server-symbolic");
  }
}

// Sets `*gone` when `dialog` is deleted.
void watchDelete(Gtk::Dialog* dialog, bool* gone) {
  dialog->add_destroy_notify_callback(gone, [](void* data) -> void* {
    *static_cast<bool*>(data) = true;
    return nullptr;
  });
}

TEST_F(WidgetsTest, AnsweredDialogAnswersOnceAndGoesWhenTheLoopIsIdle) {
  struct Case {
    const char* what;
    std::vector<int> responses;
    bool withAnswer;
  };
  const Case cases[] = {
      {"one response", {Gtk::RESPONSE_OK}, true},
      {"a second response is ignored", {Gtk::RESPONSE_CANCEL, Gtk::RESPONSE_OK}, true},
      {"no answer wanted", {Gtk::RESPONSE_CLOSE, Gtk::RESPONSE_CLOSE}, false},
  };
  for (const auto& c : cases) {
    auto* dialog = new Gtk::Dialog(c.what);
    bool gone = false;
    watchDelete(dialog, &gone);
    std::vector<int> answers;
    bool hiddenWhenAnswered = false;
    std::function<void(int)> answered;
    if (c.withAnswer) {
      answered = [&answers, &hiddenWhenAnswered, dialog](int response) {
        answers.push_back(response);
        hiddenWhenAnswered = !dialog->get_visible();
      };
    }
    deleteOnResponse(dialog, answered);
    dialog->show();
    for (int response : c.responses) dialog->response(response);
    EXPECT_FALSE(gone) << c.what << ": not inside its own response";
    if (c.withAnswer) {
      EXPECT_EQ(answers, std::vector<int>{c.responses.front()}) << c.what;
      EXPECT_TRUE(hiddenWhenAnswered) << c.what;
    }
    drain();
    EXPECT_TRUE(gone) << c.what;
  }
}

TEST_F(WidgetsTest, DeleteLaterHidesAtOnceAndRunsItsFollowUpAfterTheDelete) {
  auto* dialog = new Gtk::Dialog("later");
  bool gone = false;
  watchDelete(dialog, &gone);
  dialog->show();
  std::optional<bool> goneAtFollowUp;
  deleteLater(dialog, [&] { goneAtFollowUp = gone; });
  EXPECT_FALSE(dialog->get_visible());
  EXPECT_FALSE(gone);
  drain();
  EXPECT_TRUE(gone);
  EXPECT_EQ(goneAtFollowUp, std::optional<bool>(true));
}

}  // namespace
}  // namespace app::core::widgets
