#include "app/features/shortcut/model/shortcut_bindings.h"

#include <array>

namespace app::features::shortcut {
namespace {

// The modifiers a binding may ask for. Num Lock (Mod2) and Caps Lock are left out, so they never
// decide a match. The "meta" key of a desktop keyboard is Super; GDK may report it as Meta too.
constexpr guint kControl = GDK_CONTROL_MASK;
constexpr guint kMeta = GDK_SUPER_MASK | GDK_META_MASK;
constexpr guint kConsidered = GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK |
                              GDK_HYPER_MASK | GDK_META_MASK;

struct Binding {
  guint keyval;     // lower case
  guint modifiers;  // every group of this mask must be held, nothing else
  ShortcutIntent intent;
};

const std::array<Binding, 4> kBindings = {{
    {GDK_KEY_q, kControl, QuitAppIntent{}},
    {GDK_KEY_v, kMeta, PasteIntent{}},
    {GDK_KEY_v, kControl, PasteIntent{}},
    {GDK_KEY_Select, 0, ActivateIntent{}},
}};

bool modifiersMatch(guint wanted, guint held) {
  held &= kConsidered;
  // Super and Meta count as one key: either bit (or both) stands for it.
  const bool wantMeta = (wanted & kMeta) != 0;
  const bool holdsMeta = (held & kMeta) != 0;
  if (wantMeta != holdsMeta) return false;
  return (wanted & ~kMeta) == (held & ~kMeta);
}

}  // namespace

std::optional<ShortcutIntent> matchShortcut(guint keyval, GdkModifierType state) {
  const guint key = gdk_keyval_to_lower(keyval);
  for (const Binding& b : kBindings) {
    if (b.keyval == key && modifiersMatch(b.modifiers, state)) return b.intent;
  }
  return std::nullopt;
}

}  // namespace app::features::shortcut
