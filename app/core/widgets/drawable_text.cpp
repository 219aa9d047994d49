#include "app/core/widgets/drawable_text.h"

#include <glib.h>
#include <pangomm/layout.h>

#include "base/text.h"

namespace app::core::widgets {
namespace {

bool isRegionalIndicator(gunichar c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

}  // namespace

std::string drawableText(Gtk::Widget& widget, const std::string& text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  std::string flags, rest;
  for (const char* p = text.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    const char* next = g_utf8_next_char(p);
    if (isRegionalIndicator(c)) {
      flags.append(p, next);
      rest.erase(base::trimEnd(rest, " ").size());
      continue;
    }
    // The space after a flag goes with it.
    if (c == ' ' && !flags.empty() && (rest.empty() || rest.back() == ' ')) continue;
    rest.append(p, next);
  }
  if (flags.empty()) return text;
  if (widget.create_pango_layout(flags)->get_unknown_glyphs_count() == 0) return text;
  return std::string(base::trimEnd(rest, " "));
}

}  // namespace app::core::widgets
