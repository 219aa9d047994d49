#include "app/core/theme/theme_css.h"

#include <utility>
#include <vector>

namespace app::core::theme {
namespace {

void rule(std::string& css, const std::string& selector,
          const std::vector<std::pair<std::string, std::string>>& properties) {
  css += selector + " {";
  for (const auto& [property, value] : properties) css += " " + property + ": " + value + ";";
  css += " }\n";
}

std::string weight(int w) { return std::to_string(w); }

// A CSS string literal of the text: quotes and backslashes escaped, line ends dropped, so a font
// name can never close the string and add rules of its own.
std::string cssString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n' || c == '\r') continue;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void navigation(std::string& css, const std::string& cls, const NavigationColors& n) {
  rule(css, cls, {{"background-color", cssColor(n.background)}});
  rule(css, cls + " .vex-navigation-item image", {{"color", cssColor(n.unselectedIcon)}});
  rule(css, cls + " .vex-navigation-item label",
       {{"color", cssColor(n.unselectedLabel)}, {"font-weight", weight(n.unselectedLabelWeight)}});
  rule(css, cls + " .vex-navigation-item.selected",
       {{"background-color", cssColor(n.indicator)}, {"border-radius", "16px"}});
  rule(css, cls + " .vex-navigation-item.selected image", {{"color", cssColor(n.selectedIcon)}});
  rule(css, cls + " .vex-navigation-item.selected label",
       {{"color", cssColor(n.selectedLabel)}, {"font-weight", weight(n.selectedLabelWeight)}});
}

}  // namespace

std::string themeCss(const ThemeData& t) {
  const ColorScheme& s = t.scheme;
  std::string css;
  const std::vector<std::pair<const char*, Argb>> named = {
      {"vex_primary", s.primary},
      {"vex_on_primary", s.onPrimary},
      {"vex_primary_container", s.primaryContainer},
      {"vex_secondary", s.secondary},
      {"vex_tertiary", s.tertiary},
      {"vex_error", s.error},
      {"vex_surface", s.surface},
      {"vex_on_surface", s.onSurface},
      {"vex_on_surface_variant", s.onSurfaceVariant},
      {"vex_surface_highest", s.highest()},
      {"vex_outline", s.outline},
      {"vex_page_background", t.pageBackground},
      {"vex_text", t.textColor},
      {"vex_accent", t.iconColor},
      {"vex_hint", t.hintColor},
      {"vex_success", t.semanticColors.successColor},
      {"vex_warning", t.semanticColors.warningColor},
      {"vex_danger", t.semanticColors.dangerColor},
      {"vex_info", t.semanticColors.infoColor},
      {"vex_neutral", t.semanticColors.neutralColor},
      {"vex_connection_idle", t.connectionButton.idleColor},
      {"vex_connection_active", t.connectionButton.activeColor},
  };
  for (const auto& [name, color] : named) {
    css += std::string("@define-color ") + name + " " + cssColor(color) + ";\n";
  }

  std::vector<std::pair<std::string, std::string>> window = {
      {"background-color", cssColor(s.surface)}, {"color", cssColor(t.textColor)}};
  if (!t.fontFamily.empty()) window.emplace_back("font-family", cssString(t.fontFamily));
  rule(css, "window.background", window);
  rule(css, ".vex-page", {{"background-color", cssColor(t.pageBackground)}});
  // A page above the shell covers it: in the page colour where that is opaque, else (a picture
  // behind the pages) in the window's own colour, which the shell's pages show too.
  const Argb dialogBackground = alphaOf(t.pageBackground) == 0xFF ? t.pageBackground : s.surface;
  rule(css, ".vex-page.vex-dialog-page", {{"background-color", cssColor(dialogBackground)}});
  // A bottom sheet is such a page too: without this it takes the toolkit theme's own colour.
  rule(css, ".bottom-sheet.background", {{"background-color", cssColor(dialogBackground)}});
  rule(css, ".vex-icon", {{"color", cssColor(t.iconColor)}});
  rule(css, ".vex-list-tile image", {{"color", cssColor(t.listTileIconColor)}});
  rule(css, ".vex-list-tile label", {{"color", cssColor(t.listTileTextColor)}});
  rule(css, ".vex-app-bar",
       {{"background-color", cssColor(t.appBarBackground)},
        {"background-image", "none"},
        {"color", cssColor(t.appBarForeground)}});
  rule(css, ".vex-app-bar label", {{"color", cssColor(t.appBarForeground)}});
  navigation(css, ".vex-navigation-rail", t.navigationRail);
  navigation(css, ".vex-navigation-bar", t.navigationBar);
  rule(css, ".vex-drawer", {{"background-color", cssColor(t.drawerBackground)}});
  rule(css, ".vex-card",
       {{"background-color", cssColor(t.cardColor)},
        {"border-radius", std::to_string(static_cast<int>(t.cardRadius)) + "px"},
        {"box-shadow", "0 1px 3px " + cssColor(t.cardShadow)}});
  // Lists (the About rows, the log lines) and the cards' buttons in the theme's own colours: the
  // toolkit theme draws them in its neutral greys, which stand out on a coloured page.
  rule(css, ".vex-page list",
       {{"background-color", cssColor(t.cardColor)}, {"color", cssColor(t.textColor)}});
  rule(css, ".vex-card button",
       {{"background-image", "none"},
        {"background-color", cssColor(s.primaryContainer)},
        {"color", cssColor(s.onPrimaryContainer)},
        {"border-color", cssColor(s.outline)}});
  rule(css, ".vex-card button label", {{"color", cssColor(s.onPrimaryContainer)}});
  rule(css, ".vex-success", {{"color", cssColor(t.semanticColors.successColor)}});
  rule(css, ".vex-warning", {{"color", cssColor(t.semanticColors.warningColor)}});
  rule(css, ".vex-danger", {{"color", cssColor(t.semanticColors.dangerColor)}});
  rule(css, ".vex-info", {{"color", cssColor(t.semanticColors.infoColor)}});
  rule(css, ".vex-neutral", {{"color", cssColor(t.semanticColors.neutralColor)}});
  rule(css, ".vex-qr-code", {{"background-color", cssColor(s.surface)}});
  rule(css, ".vex-qr-bar", {{"background-color", cssColor(s.highest())}});
  rule(css, ".vex-qr-bar label", {{"color", cssColor(s.onSurface)}});
  rule(css, ".vex-small-text", {{"font-size", "smaller"}});
  // The toasts of the message layer, each kind's icon in the kind's colour.
  rule(css, ".vex-toast",
       {{"background-color", cssColor(s.highest())},
        {"border-radius", "8px"},
        {"padding", "10px 16px"},
        {"box-shadow", "0 1px 3px " + cssColor(t.cardShadow)}});
  rule(css, ".vex-toast label", {{"color", cssColor(s.onSurface)}});
  rule(css, ".vex-toast-error image", {{"color", cssColor(t.semanticColors.dangerColor)}});
  rule(css, ".vex-toast-success image", {{"color", cssColor(t.semanticColors.successColor)}});
  rule(css, ".vex-toast-info image", {{"color", cssColor(t.semanticColors.infoColor)}});
  return css;
}

}  // namespace app::core::theme
