/*
 * Builds the intro as one centred column in a scrolled window and keeps its Start button in step
 * with the controller. Clicks go to the controller, which calls back through a listener, and that
 * callback swaps the button's label for a pulsing bar. The constructor fills the column from top
 * to bottom, then registers the listener, and reports the page as built last, when its widgets are
 * in place. The region and analytics tiles appear when their services are given.
 */
#include "app/features/intro/view/intro_page.h"

#include <glibmm/main.h>
#include <glibmm/markup.h>
#include <librsvg/rsvg.h>

#include "app/core/assets/asset_bundle.h"
#include "app/features/intro/model/intro_consent.h"

namespace app::features::intro {
namespace {

constexpr int kLogoSize = 224;
constexpr int kColumnWidth = 368;

// Draws the SVG file into the widget's box, or nothing when it cannot be read.
void drawSvg(const Cairo::RefPtr<Cairo::Context>& cr, const std::string& file, int size) {
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_file(file.c_str(), &error);
  if (!handle) {
    if (error) g_error_free(error);
    return;
  }
  // The drawing is scaled to fit this square with its proportions kept.
  RsvgRectangle box{0, 0, static_cast<double>(size), static_cast<double>(size)};
  rsvg_handle_render_document(handle, cr->cobj(), &box, nullptr);
  g_object_unref(handle);
}

// A missing asset gives an empty path, and the draw handler then leaves the logo area blank.
std::string logoFile() {
  try {
    return core::assets::AssetBundle::main().path(kLogoAsset).string();
  } catch (const core::assets::AssetNotFoundError&) {
    return {};
  }
}

}  // namespace

IntroPage::IntroPage(IntroPageServices services) : s_(std::move(services)) {
  set_name("intro-page");
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  get_style_context()->add_class("background");
  const auto& t = s_.translations->get();

  column_.set_halign(Gtk::ALIGN_CENTER);
  column_.set_size_request(kColumnWidth, -1);
  column_.set_margin_bottom(24);
  logo_.set_size_request(kLogoSize, kLogoSize);
  logo_.set_halign(Gtk::ALIGN_CENTER);
  logo_.property_margin() = 24;
  // The path is worked out once, when the page is built, and the handler keeps its own copy.
  logo_.signal_draw().connect([file = s_.logoFile.empty() ? logoFile() : s_.logoFile](
                                  const Cairo::RefPtr<Cairo::Context>& cr) {
    if (!file.empty()) drawSvg(cr, file, kLogoSize);
    return true;
  });
  column_.pack_start(logo_, Gtk::PACK_SHRINK);

  common::TileTexts texts{*s_.locale, *s_.translations};
  column_.pack_start(*Gtk::make_managed<common::LocalePrefTile>(texts), Gtk::PACK_SHRINK);
  if (s_.region) {
    column_.pack_start(*Gtk::make_managed<common::RegionPrefTile>(*s_.region, texts),
                       Gtk::PACK_SHRINK);
  }
  if (s_.analytics) {
    column_.pack_start(*Gtk::make_managed<common::EnableAnalyticsPrefTile>(*s_.analytics, texts),
                       Gtk::PACK_SHRINK);
  }

  buildConsent();
  buildStart(t.intro().start());

  add(column_);
  listener_ = s_.controller->addListener([this] { showStarted(); });
  // A page rebuilt after Start missed the notification, so it has to catch up here.
  if (s_.controller->started()) showStarted();
  show_all();
  s_.controller->pageBuilt();
}

// The consent line: plain text and the link part, which opens the terms page.
void IntroPage::buildConsent() {
  std::string markup;
  for (const ConsentPart& part : consentParts(s_.translations->get())) {
    // Escaping keeps characters such as "&" or "<" in a translation from being read as markup.
    const std::string text = Glib::Markup::escape_text(part.text);
    markup += part.termsLink ? "<a href=\"terms\">" + text + "</a>" : text;
  }
  consent_.set_name("intro-consent");
  consent_.set_markup(markup);
  consent_.set_line_wrap(true);
  consent_.set_justify(Gtk::JUSTIFY_CENTER);
  consent_.set_margin_top(16);
  // The handler is connected ahead of GTK's own (the false below) and returns true, which stops
  // GTK from trying to open "terms" as an address. That href is just a placeholder.
  consent_.signal_activate_link().connect(
      [this](const Glib::ustring&) {
        if (s_.openUrl) s_.openUrl(s_.termsUrl);
        return true;
      },
      false);
  column_.pack_start(consent_, Gtk::PACK_SHRINK);
}

void IntroPage::buildStart(const std::string& label) {
  start_.set_name("intro-start-button");
  start_.get_style_context()->add_class("suggested-action");
  start_.set_size_request(-1, 40);
  start_.set_margin_top(8);
  startLabel_.set_text(label);
  progress_.set_valign(Gtk::ALIGN_CENTER);
  progress_.set_size_request(-1, 2);
  start_.add(startLabel_);
  start_.signal_clicked().connect([this] { s_.controller->start(); });
  column_.pack_start(start_, Gtk::PACK_SHRINK);
}

// The timer and the listener both hold a pointer to this page, and the controller outlives it, so
// both must be released here.
IntroPage::~IntroPage() {
  pulse_.disconnect();
  s_.controller->removeListener(listener_);
}

void IntroPage::showStarted() {
  // The first check keeps a second call from starting another timer and losing the connection to
  // the first.
  if (showsProgress() || !s_.controller->started()) return;
  // A button holds one child, so the label has to leave before the bar goes in.
  start_.remove();
  start_.add(progress_);
  // The bar is not in the tree when the constructor calls show_all, unless the page starts in the
  // started state, so it is shown explicitly.
  progress_.show();
  pulse_ = Glib::signal_timeout().connect(
      [this] {
        progress_.pulse();
        // Returning true keeps the timer repeating every 100 ms.
        return true;
      },
      100);
}

}  // namespace app::features::intro
