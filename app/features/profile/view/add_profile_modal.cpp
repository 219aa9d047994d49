#include "app/features/profile/view/add_profile_modal.h"

#include <glibmm/main.h>
#include <glibmm/markup.h>

#include "app/core/router/routes.h"
#include "app/core/widgets/icon_button.h"

namespace app::features::profile::add {
namespace {

Gtk::Label* centred(const std::string& text, const char* size) {
  auto* label = Gtk::make_managed<Gtk::Label>();
  label->set_markup("<span size='" + std::string(size) + "'>" + Glib::Markup::escape_text(text) +
                    "</span>");
  label->set_line_wrap(true);
  label->set_justify(Gtk::JUSTIFY_CENTER);
  return label;
}

using core::widgets::iconImage;

Gtk::Button* iconLabelButton(const char* iconName, const std::string& label, const char* name) {
  auto* button = Gtk::make_managed<Gtk::Button>(label);
  button->set_image_from_icon_name(iconName, Gtk::ICON_SIZE_BUTTON);
  button->set_always_show_image(true);
  button->set_name(name);
  button->set_halign(Gtk::ALIGN_CENTER);
  return button;
}

}  // namespace

AddProfileModal::AddProfileModal(const core::localization::Translations& t,
                                 std::optional<std::string> link, ProfilePagesServices services,
                                 PageNavigation navigation)
    : t_(t),
      services_(std::move(services)),
      navigation_(std::move(navigation)),
      openedWithLink_(link.has_value()) {
  set_name("add-profile-modal");
  set_transition_type(Gtk::STACK_TRANSITION_TYPE_CROSSFADE);
  set_transition_duration(250);
  buildFaces(services_.account && services_.account->accountSignedIn());
  if (services_.account) {
    account_ = services_.account->listenAccountSignedIn([this](bool signedIn) {
      if (signedIn != signedIn_) buildFaces(signedIn);
    });
  }
}

AddProfileModal::~AddProfileModal() {
  scope_.close();
  account_.cancel();
}

void AddProfileModal::buildFaces(bool signedIn) {
  signedIn_ = signedIn;
  // The faces are managed: taking one out of the stack destroys it.
  for (Gtk::Widget* child : get_children()) remove(*child);
  warp_ = nullptr;
  if (!signedIn) {
    add(*signedOutFace(), "signed-out");
  } else {
    add(*normalFace(openedWithLink_), "normal");
    add(*addingFace(), "adding");
  }
  show_all();
}

Gtk::Box* AddProfileModal::signedOutFace() {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16);
  box->set_size_request(-1, 240);
  box->set_valign(Gtk::ALIGN_CENTER);
  box->pack_start(*iconImage("avatar-default-symbolic", Gtk::ICON_SIZE_DIALOG, 48),
                  Gtk::PACK_SHRINK);
  box->pack_start(*centred(t_.client().loginRequired(), "medium"), Gtk::PACK_SHRINK);
  auto* login =
      iconLabelButton("system-users-symbolic", t_.client().loginButton(), "add-profile-login");
  login->signal_clicked().connect([nav = navigation_] {
    Glib::signal_idle().connect_once([nav] {
      if (nav.close) nav.close();
      if (nav.push) nav.push(core::router::ClientLoginRoute().location());
    });
  });
  box->pack_start(*login, Gtk::PACK_SHRINK);
  return box;
}

Gtk::Box* AddProfileModal::normalFace(bool openedWithLink) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  box->set_margin_start(24);
  box->set_margin_end(24);
  box->set_margin_top(16);
  box->set_margin_bottom(16);
  box->pack_start(*iconImage("emblem-synchronizing-symbolic", Gtk::ICON_SIZE_DIALOG, 40),
                  Gtk::PACK_SHRINK, 0);
  auto* synced = centred(
      "Profiles are synced from your account. Manual, clipboard, and QR imports are disabled.",
      "medium");
  synced->set_margin_top(12);
  box->pack_start(*synced, Gtk::PACK_SHRINK);
  if (openedWithLink) {
    auto* ignored =
        centred("Ignored the external subscription link. Use account sync instead.", "small");
    ignored->set_name("add-profile-ignored-link");
    ignored->set_margin_top(8);
    box->pack_start(*ignored, Gtk::PACK_SHRINK);
  }
  auto* account =
      iconLabelButton("avatar-default-symbolic", "Account Center", "add-profile-account");
  account->set_margin_top(8);
  account->signal_clicked().connect([nav = navigation_] {
    Glib::signal_idle().connect_once([nav] {
      if (nav.close) nav.close();
      if (nav.push) nav.push(core::router::ClientAccountRoute().location());
    });
  });
  box->pack_start(*account, Gtk::PACK_SHRINK);
  warp_ = Gtk::make_managed<Gtk::Button>();
  warp_->set_name("add_warp_button");
  warp_->set_size_request(-1, 36);
  warp_->set_margin_top(16);
  warp_->set_margin_bottom(24);
  auto* inner = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  inner->set_halign(Gtk::ALIGN_CENTER);
  auto* warpIcon = Gtk::make_managed<Gtk::Image>();
  warpIcon->set_from_icon_name("network-vpn-symbolic", Gtk::ICON_SIZE_BUTTON);
  inner->pack_start(*warpIcon, Gtk::PACK_SHRINK);
  auto* warpLabel = Gtk::make_managed<Gtk::Label>();
  warpLabel->set_markup("<b>" + Glib::Markup::escape_text(t_.profile().add().addWarp()) + "</b>");
  inner->pack_start(*warpLabel, Gtk::PACK_SHRINK);
  warp_->add(*inner);
  warp_->signal_clicked().connect([this] { addWarp(); });
  box->pack_start(*warp_, Gtk::PACK_SHRINK);
  return box;
}

Gtk::Box* AddProfileModal::addingFace() {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  box->set_size_request(-1, 168);
  box->set_margin_start(64);
  box->set_margin_end(64);
  box->set_valign(Gtk::ALIGN_CENTER);
  box->pack_start(*centred(t_.profile().add().addingProfileMsg(), "small"), Gtk::PACK_SHRINK);
  auto* progress = Gtk::make_managed<Gtk::ProgressBar>();
  progress->pulse();
  box->pack_start(*progress, Gtk::PACK_SHRINK);
  auto* cancel = Gtk::make_managed<Gtk::Button>("_Cancel", true);
  cancel->set_relief(Gtk::RELIEF_NONE);
  cancel->set_halign(Gtk::ALIGN_CENTER);
  cancel->signal_clicked().connect([this] {
    if (services_.cancelAdd) services_.cancelAdd();
    set_visible_child("normal");
  });
  box->pack_start(*cancel, Gtk::PACK_SHRINK);
  return box;
}

tk::Future<void> AddProfileModal::addWarp() {
  AddWarpProfileDeps deps = services_.warp;
  auto alive = scope_.lifetime();
  // The flow goes on with the sheet closed; the face shows the add while the sheet is still up.
  deps.closeSheet = [nav = navigation_] {
    if (nav.close) Glib::signal_idle().connect_once(nav.close);
  };
  deps.addProfile = [this, alive, add = services_.addProfile](std::string input) {
    if (!alive.expired()) set_visible_child("adding");
    if (!add) return tk::makeReadyFuture();
    return add(std::move(input)).whenComplete([this, alive] {
      if (!alive.expired()) set_visible_child("normal");
    });
  };
  return addWarpProfile(std::move(deps));
}

}  // namespace app::features::profile::add
