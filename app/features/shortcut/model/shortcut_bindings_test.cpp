#include "app/features/shortcut/model/shortcut_bindings.h"

#include <gtest/gtest.h>

#include "app/features/shortcut/view/shortcut_wrapper.h"
#include "app/features/window/testing/desktop_fakes.h"
#include "toolkit/async/main_loop.h"

namespace app::features::shortcut {
namespace {

constexpr auto kCtrl = GDK_CONTROL_MASK;
constexpr auto kShift = GDK_SHIFT_MASK;
constexpr auto kAlt = GDK_MOD1_MASK;
constexpr auto kSuper = GDK_SUPER_MASK;
constexpr auto kMeta = GDK_META_MASK;
constexpr auto kNumLock = GDK_MOD2_MASK;
constexpr auto kCapsLock = GDK_LOCK_MASK;

enum class Expect { none, quit, paste, activate };

Expect of(const std::optional<ShortcutIntent>& intent) {
  if (!intent) return Expect::none;
  if (std::holds_alternative<QuitAppIntent>(*intent)) return Expect::quit;
  if (std::holds_alternative<PasteIntent>(*intent)) return Expect::paste;
  return Expect::activate;
}

TEST(Shortcuts, ExactlyTheBoundModifiersMatch) {
  struct Case {
    const char* name;
    guint keyval;
    guint state;
    Expect expected;
  };
  const Case cases[] = {
      {"Ctrl+Q", GDK_KEY_q, kCtrl, Expect::quit},
      {"Ctrl+Q with Num Lock", GDK_KEY_q, kCtrl | kNumLock, Expect::quit},
      {"Ctrl+Q with Caps Lock", GDK_KEY_Q, kCtrl | kCapsLock, Expect::quit},
      {"Ctrl+Shift+Q", GDK_KEY_Q, kCtrl | kShift, Expect::none},
      {"Ctrl+Alt+Q", GDK_KEY_q, kCtrl | kAlt, Expect::none},
      {"Q", GDK_KEY_q, 0, Expect::none},
      {"Super+Q", GDK_KEY_q, kSuper, Expect::none},
      {"Ctrl+V", GDK_KEY_v, kCtrl, Expect::paste},
      {"Meta+V as Super", GDK_KEY_v, kSuper, Expect::paste},
      {"Meta+V as Super and Meta", GDK_KEY_v, kSuper | kMeta, Expect::paste},
      {"Ctrl+Meta+V", GDK_KEY_v, kCtrl | kSuper, Expect::none},
      {"Ctrl+Shift+V", GDK_KEY_V, kCtrl | kShift, Expect::none},
      {"V", GDK_KEY_v, 0, Expect::none},
      {"Select", GDK_KEY_Select, 0, Expect::activate},
      {"Select with Num Lock", GDK_KEY_Select, kNumLock, Expect::activate},
      {"Ctrl+Select", GDK_KEY_Select, kCtrl, Expect::none},
      {"Ctrl+W", GDK_KEY_w, kCtrl, Expect::none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(of(matchShortcut(c.keyval, static_cast<GdkModifierType>(c.state))), c.expected)
        << c.name;
  }
}

class FakeLinks final : public ProfileLinkTarget {
 public:
  bool isMounted() const override { return mounted; }
  void pushAddProfile(const std::string& url) override { pushed.push_back(url); }
  bool mounted = true;
  std::vector<std::string> pushed;
};

TEST(Shortcuts, PasteOpensTheAddProfileSheetWithTheClipboardText) {
  struct Case {
    const char* name;
    bool mounted;
    std::optional<std::string> clipboard;
    std::vector<std::string> pushed;
    int reads;
  };
  const Case cases[] = {
      {"a link", true, "https://example.com/sub?a=1&b", {"https://example.com/sub?a=1&b"}, 1},
      {"no text (an image)", true, std::nullopt, {""}, 1},
      {"no navigator", false, "anything", {}, 0},
  };
  for (const auto& c : cases) {
    window::testing::Journal journal;
    window::testing::FakeWindowManager window{journal};
    window::WindowNotifier windowService{{&window}};
    FakeLinks links;
    links.mounted = c.mounted;
    int reads = 0;
    ShortcutActions actions(windowService, &links, [&](auto done) {
      ++reads;
      tk::post([done, text = c.clipboard] { done(text); });
    });
    actions.paste();
    tk::drainMainLoop();
    EXPECT_EQ(reads, c.reads) << c.name;
    EXPECT_EQ(links.pushed, c.pushed) << c.name;
  }
}

}  // namespace
}  // namespace app::features::shortcut
