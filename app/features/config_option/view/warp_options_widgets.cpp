#include "app/features/config_option/view/warp_options_widgets.h"

#include <glibmm/markup.h>

#include "app/core/localization/translated_text.h"
#include "app/core/widgets/dialog_lifetime.h"

namespace app::features::config_option {
namespace {

enum Response { kDecline = 1, kAgree };

}  // namespace

tk::Future<std::optional<bool>> WarpLicenseAgreementModal::show(
    Gtk::Window* parent, const core::localization::Translations& t, Links links) {
  auto* dialog = new WarpLicenseAgreementModal(parent, t, std::move(links));
  auto answer = dialog->result_.future();
  dialog->Gtk::Widget::show();
  return answer;
}

WarpLicenseAgreementModal::WarpLicenseAgreementModal(Gtk::Window* parent,
                                                     const core::localization::Translations& t,
                                                     Links links)
    : links_(std::move(links)) {
  if (parent != nullptr) set_transient_for(*parent);
  set_modal(true);
  set_resizable(false);
  set_title(core::localization::translatedText(t, "config.warpConsent.title"));
  get_content_area()->property_margin() = 16;

  // The two links are spans of the rich text; each becomes an <a> whose href names its span.
  auto link = [this](std::string url) {
    return [this, url](std::string_view label) {
      return core::localization::TextSpan{std::string(label), [this, url] { links_.open(url); }};
    };
  };
  std::string markup;
  auto value = t["config.warpConsent.description"];
  const auto* rich = value ? std::get_if<core::localization::RichText>(&*value) : nullptr;
  auto spans = rich
                   ? (*rich)({{"tos", link(links_.termsUrl)}, {"privacy", link(links_.privacyUrl)}})
                   : std::unexpected(std::string("no rich text"));
  if (spans) {
    for (const auto& span : *spans) {
      std::string text = Glib::Markup::escape_text(span.text);
      if (span.onTap) {
        markup += "<a href=\"span:" + std::to_string(taps_.size()) + "\">" + text + "</a>";
        taps_.push_back(span.onTap);
      } else {
        markup += text;
      }
    }
  } else {
    markup = Glib::Markup::escape_text("config.warpConsent.description");
  }
  description_.set_markup(markup);
  description_.set_line_wrap(true);
  description_.set_max_width_chars(48);
  description_.set_xalign(0);
  description_.signal_activate_link().connect(
      [this](const Glib::ustring& uri) {
        std::string target = uri;
        if (target.rfind("span:", 0) == 0) {
          std::size_t index = std::stoul(target.substr(5));
          if (index < taps_.size()) taps_[index]();
        }
        return true;
      },
      false);
  get_content_area()->pack_start(description_, Gtk::PACK_SHRINK);

  decline_ = add_button(core::localization::translatedText(t, "general.decline"), kDecline);
  agree_ = add_button(core::localization::translatedText(t, "general.agree"), kAgree);
  signal_response().connect([this](int id) {
    if (id == kAgree) return finish(true);
    if (id == kDecline) return finish(false);
    finish(std::nullopt);
  });
  show_all_children();
}

void WarpLicenseAgreementModal::finish(std::optional<bool> answer) {
  if (answered_) return;
  answered_ = true;
  auto result = result_;
  core::widgets::deleteLater(this);
  result.setValue(answer);
}

}  // namespace app::features::config_option
