#include "app/features/auth/view/client_account_page.h"

#include <gdkmm/pixbuf.h>
#include <glibmm/main.h>
#include <glibmm/markup.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/frame.h>
#include <gtkmm/grid.h>
#include <gtkmm/image.h>
#include <gtkmm/overlay.h>
#include <gtkmm/separator.h>
#include <gtkmm/spinner.h>

#include <algorithm>
#include <cmath>

#include "app/core/widgets/child_widgets.h"
#include "app/core/widgets/icon_button.h"
#include "app/core/widgets/style_class.h"
#include "app/features/auth/data/client_api_envelope.h"
#include "app/features/common/view/qr_code_dialog.h"
#include "app/utils/web_url.h"
#include "base/text.h"

namespace app::features::auth {
namespace {

// The relative widths of the six order columns.
constexpr int kColumnSpans[] = {2, 3, 2, 2, 3, 3};

using core::widgets::styleClass;

using core::widgets::iconImage;

// An icon, a text and one button, for empty and failed sections.
Gtk::Box* sectionPlaceholder(const char* iconName, Gtk::Label& text, const std::string& button,
                             const char* name, std::function<void()> action) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  box->set_valign(Gtk::ALIGN_CENTER);
  box->set_halign(Gtk::ALIGN_CENTER);
  box->pack_start(*iconImage(iconName, Gtk::ICON_SIZE_DIALOG), Gtk::PACK_SHRINK);
  text.set_line_wrap(true);
  text.set_justify(Gtk::JUSTIFY_CENTER);
  box->pack_start(text, Gtk::PACK_SHRINK);
  auto* b = Gtk::make_managed<Gtk::Button>(button);
  b->set_name(name);
  b->set_halign(Gtk::ALIGN_CENTER);
  b->signal_clicked().connect(std::move(action));
  box->pack_start(*b, Gtk::PACK_SHRINK);
  return box;
}

Gtk::Spinner* spinner() {
  auto* s = Gtk::make_managed<Gtk::Spinner>();
  s->set_halign(Gtk::ALIGN_CENTER);
  s->set_valign(Gtk::ALIGN_CENTER);
  s->set_size_request(32, 32);
  s->start();
  return s;
}

// One row of the orders table: six cells with their relative widths.
Gtk::Grid* tableRow(const std::vector<Gtk::Widget*>& cells) {
  auto* grid = Gtk::make_managed<Gtk::Grid>();
  grid->set_column_homogeneous(true);
  grid->set_column_spacing(8);
  grid->property_margin() = 8;
  int column = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    cells[i]->set_hexpand(true);
    grid->attach(*cells[i], column, 0, kColumnSpans[i], 1);
    column += kColumnSpans[i];
  }
  return grid;
}

Gtk::Label* cell(const std::string& text, bool bold = false) {
  auto* label = Gtk::make_managed<Gtk::Label>();
  if (bold) {
    label->set_markup("<b>" + Glib::Markup::escape_text(text) + "</b>");
  } else {
    label->set_text(text);
  }
  label->set_xalign(0);
  label->set_ellipsize(Pango::ELLIPSIZE_END);
  label->set_single_line_mode(true);
  label->set_max_width_chars(1);  // the column, not the text, sets the width
  return label;
}

}  // namespace

ClientAccountPage::ClientAccountPage(ClientAuthNotifier& auth, ClientAccountRepository& account,
                                     const core::localization::Translations& t, Actions actions,
                                     tk::Clock& clock)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      auth_(auth),
      account_(account),
      t_(t),
      actions_(std::move(actions)),
      clock_(clock),
      orders_(std::make_unique<ClientOrdersController>(account)) {
  set_name("client-account-page");

  buildSignedOut();
  buildHeader();
  buildAdvertisements();
  buildOrders();

  // Footer.
  auto* back = Gtk::make_managed<Gtk::Button>(t.client().closeButton());
  back->set_name("account-back");
  back->signal_clicked().connect([this] {
    if (actions_.close) actions_.close();
  });

  column_.set_border_width(16);
  column_.pack_start(headerCard_, Gtk::PACK_SHRINK);
  ads_.set_margin_top(16);
  column_.pack_start(ads_, Gtk::PACK_SHRINK);
  ordersCard_.set_margin_top(16);
  column_.pack_start(ordersCard_, Gtk::PACK_SHRINK);
  back->set_margin_top(24);
  column_.pack_start(*back, Gtk::PACK_SHRINK);
  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll_.add(column_);

  body_.add(signedOut_, "signed-out");
  body_.add(scroll_, "signed-in");
  pack_start(body_, Gtk::PACK_EXPAND_WIDGET);
  show_all();

  orders_->onChange = [this](const ClientOrdersState& s) { renderOrders(s); };
  renderOrders(orders_->state());
  changes_ = auth_.changes().listen([this](const ClientAuthState& s) { render(s); });
  render(auth_.state());
}

// Signed out: the reason or the prompt, and the way to the login screen.
void ClientAccountPage::buildSignedOut() {
  const auto& c = t_.client();
  signedOut_.set_valign(Gtk::ALIGN_CENTER);
  signedOut_.set_halign(Gtk::ALIGN_CENTER);
  signedOut_.set_border_width(24);
  signedOutText_.set_line_wrap(true);
  signedOutText_.set_justify(Gtk::JUSTIFY_CENTER);
  signedOut_.pack_start(signedOutText_, Gtk::PACK_SHRINK);
  auto* login = Gtk::make_managed<Gtk::Button>(c.loginButton());
  login->set_name("account-login-button");
  login->set_halign(Gtk::ALIGN_CENTER);
  styleClass(*login, "suggested-action");
  login->signal_clicked().connect([this] {
    if (actions_.openLogin) actions_.openLogin();
  });
  signedOut_.pack_start(*login, Gtk::PACK_SHRINK);
}

// Header card.
void ClientAccountPage::buildHeader() {
  const auto& c = t_.client();
  email_.set_xalign(0);
  email_.set_line_wrap(true);
  email_.set_name("account-email");
  registeredRow_.pack_start(*iconImage("x-office-calendar-symbolic"), Gtk::PACK_SHRINK);
  registeredRow_.pack_start(registered_, Gtk::PACK_SHRINK);
  registered_.set_xalign(0);
  registeredRow_.set_no_show_all(true);
  info_.pack_start(email_, Gtk::PACK_SHRINK);
  info_.pack_start(registeredRow_, Gtk::PACK_SHRINK);
  announce_ = actionButton("account-announcements", "mail-unread-symbolic", c.announcementButton());
  invite_ = actionButton("account-invite", "emblem-shared-symbolic", c.inviteButton());
  purchase_ = actionButton("account-purchase", "emblem-favorite-symbolic", c.purchasePlan());
  logout_ = actionButton("account-logout", "system-log-out-symbolic", c.logoutButton());
  announce_->signal_clicked().connect([this] {
    if (auto link = announcementLink(actions_.webHost); link && actions_.launch) {
      actions_.launch(*link);
    }
  });
  invite_->signal_clicked().connect([this] {
    const std::optional<std::string> invite = accountHeaderView(auth_.state(), t_).inviteUrl;
    if (!invite) return;
    if (actions_.showInviteQr) {
      actions_.showInviteQr(*invite);
      return;
    }
    auto* dialog = new common::QrCodeDialog(*invite, t_.client().inviteDialogTitle());
    auto* top = dynamic_cast<Gtk::Window*>(get_toplevel());
    dialog->show(top, [dialog] { delete dialog; });
  });
  purchase_->signal_clicked().connect([this] {
    std::string link(base::trim(actions_.webHost + "/user/product"));
    if (utils::isWebUrl(link) && actions_.launch) actions_.launch(link);
  });
  logout_->signal_clicked().connect([this] { auth_.logout(); });
  for (auto* b : {announce_, invite_, purchase_, logout_})
    actionsBox_.pack_start(*b, Gtk::PACK_SHRINK);
  actionsBox_.set_valign(Gtk::ALIGN_START);
  header_.pack_start(info_, Gtk::PACK_EXPAND_WIDGET);
  header_.pack_start(actionsBox_, Gtk::PACK_SHRINK);
  header_.property_margin() = 16;
  headerCard_.pack_start(header_, Gtk::PACK_SHRINK);
  styleClass(headerCard_, "vex-card");
  headerCard_.signal_size_allocate().connect(
      [this](Gtk::Allocation& a) { layoutHeader(a.get_width() - 32); });
}

// Advertisements.
void ClientAccountPage::buildAdvertisements() {
  const auto& c = t_.client();
  ads_.set_name("account-ads");
  ads_.add(*spinner(), "loading");
  adsFailed_.set_text(c.adsLoadFailed());
  adsEmpty_.set_text(c.adsEmpty());
  ads_.add(*sectionPlaceholder("image-missing-symbolic", adsFailed_, c.adsReload(), "ads-reload",
                               [this] { reloadAdvertisements(); }),
           "failed");
  ads_.add(*sectionPlaceholder("image-x-generic-symbolic", adsEmpty_, c.adsReload(),
                               "ads-reload-empty", [this] { reloadAdvertisements(); }),
           "empty");
  carousel_.set_transition_type(Gtk::STACK_TRANSITION_TYPE_SLIDE_LEFT);
  carousel_.set_transition_duration(500);
  carousel_.set_vexpand(true);
  dots_.set_halign(Gtk::ALIGN_CENTER);
  carouselBox_.pack_start(carousel_, Gtk::PACK_EXPAND_WIDGET);
  carouselBox_.pack_start(dots_, Gtk::PACK_SHRINK);
  ads_.add(carouselBox_, "carousel");
  ads_.signal_size_allocate().connect([this](Gtk::Allocation& a) {
    if (a.get_width() == adsWidth_) return;
    adsWidth_ = a.get_width();
    const int height = advertisementSectionHeight(adsWidth_);
    Glib::signal_idle().connect_once(
        sigc::track_obj([this, height] { ads_.set_size_request(-1, height); }, *this));
  });
  ads_.set_size_request(-1, 120);
}

// Orders card.
void ClientAccountPage::buildOrders() {
  const auto& c = t_.client();
  auto* titleRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* title = Gtk::make_managed<Gtk::Label>();
  title->set_markup("<b>" + Glib::Markup::escape_text(c.ordersSectionTitle()) + "</b>");
  title->set_xalign(0);
  titleRow->pack_start(*title, Gtk::PACK_EXPAND_WIDGET);
  auto* refresh = core::widgets::iconButton("view-refresh-symbolic", c.ordersRefresh());
  refresh->set_name("orders-refresh");
  refresh->signal_clicked().connect([this] { orders_->refresh(); });
  titleRow->pack_start(*refresh, Gtk::PACK_SHRINK);
  ordersCard_.pack_start(*titleRow, Gtk::PACK_SHRINK);
  auto* table = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  styleClass(*table, "frame");
  std::vector<Gtk::Widget*> headings;
  for (const std::string& h :
       {c.ordersColumnId(), c.ordersColumnName(), c.ordersColumnPrice(), c.ordersColumnStatus(),
        c.ordersColumnCreated(), c.ordersColumnUpdated()}) {
    headings.push_back(cell(h, true));
  }
  table->pack_start(*tableRow(headings), Gtk::PACK_SHRINK);
  table->pack_start(*Gtk::make_managed<Gtk::Separator>(), Gtk::PACK_SHRINK);
  ordersBody_.add(*spinner(), "loading");
  ordersFailed_.set_text(c.ordersLoadFailed());
  ordersEmpty_.set_text(c.ordersEmpty());
  ordersBody_.add(*sectionPlaceholder("dialog-error-symbolic", ordersFailed_, c.ordersRetry(),
                                      "orders-retry", [this] { orders_->refresh(); }),
                  "failed");
  ordersBody_.add(*sectionPlaceholder("view-list-symbolic", ordersEmpty_, c.ordersRetry(),
                                      "orders-retry-empty", [this] { orders_->refresh(); }),
                  "empty");
  ordersScroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  ordersScroll_.add(ordersRows_);
  ordersBody_.add(ordersScroll_, "list");
  ordersBody_.set_vexpand(true);
  table->pack_start(ordersBody_, Gtk::PACK_EXPAND_WIDGET);
  table->set_size_request(-1, 360);
  ordersCard_.pack_start(*table, Gtk::PACK_EXPAND_WIDGET);
  // The list asks for more once less than 120 px remain below what is visible.
  auto adjustment = ordersScroll_.get_vadjustment();
  auto scrolled = [this, adjustment] {
    orders_->onScrolled(adjustment->get_upper() - adjustment->get_value() -
                        adjustment->get_page_size());
  };
  adjustment->signal_value_changed().connect(scrolled);
  scroll_.signal_size_allocate().connect([this, table](Gtk::Allocation& a) {
    const int height = ordersSectionHeight(a.get_height());
    if (table->get_height() == height) return;
    Glib::signal_idle().connect_once(
        sigc::track_obj([table, height] { table->set_size_request(-1, height); }, *this));
  });
}

ClientAccountPage::~ClientAccountPage() {
  scope_.close();
  orders_->onChange = nullptr;
}

Gtk::Button* ClientAccountPage::actionButton(const char* name, const char* iconName,
                                             const std::string& tooltip) {
  auto* b = Gtk::make_managed<Gtk::Button>();
  b->set_name(name);
  b->set_tooltip_text(tooltip);
  b->get_accessible()->set_name(tooltip);
  styleClass(*b, "circular");
  auto* content = Gtk::make_managed<Gtk::Box>();
  content->pack_start(*iconImage(iconName), Gtk::PACK_SHRINK);
  b->add(*content);
  return b;
}

void ClientAccountPage::layoutHeader(int width) {
  if (width == headerWidth_) return;
  headerWidth_ = width;
  const bool side = accountHeaderSideBySide(width);
  if (side == headerSideBySide()) return;
  // Not inside the allocation itself: the change asks for a new layout.
  Glib::signal_idle().connect_once(sigc::track_obj(
      [this, side] {
        header_.set_orientation(side ? Gtk::ORIENTATION_HORIZONTAL : Gtk::ORIENTATION_VERTICAL);
        header_.set_spacing(side ? 32 : 16);
        actionsBox_.set_halign(side ? Gtk::ALIGN_END : Gtk::ALIGN_START);
      },
      *this));
}

void ClientAccountPage::render(const ClientAuthState& s) {
  const bool signedIn = s.signedIn();
  if (wasSignedIn_ && !signedIn && !closing_) {
    // The session ended (a logout, or the server ended it): the screen leaves.
    closing_ = true;
    Glib::signal_idle().connect_once(sigc::track_obj(
        [this] {
          if (actions_.close) actions_.close();
        },
        *this));
  }
  if (signedIn && !wasSignedIn_) {
    orders_->loadInitial();
    reloadAdvertisements();
  }
  wasSignedIn_ = signedIn;
  const AccountHeaderView shown = accountHeaderView(s, t_);
  signedOutText_.set_text(shown.signedOutText);
  body_.set_visible_child(signedIn ? "signed-in" : "signed-out");
  if (!s.user) return;
  email_.set_markup(Glib::Markup::escape_text(shown.emailBefore) + "<b>" +
                    Glib::Markup::escape_text(shown.email) + "</b>" +
                    Glib::Markup::escape_text(shown.emailAfter));
  if (shown.registered) {
    registered_.set_text(*shown.registered);
    registeredRow_.show();
    registered_.show();
    registeredRow_.show_all_children();
  } else {
    registeredRow_.hide();
  }
  invite_->set_sensitive(shown.inviteUrl.has_value());
  logout_->set_sensitive(!shown.busy);
  auto* content = dynamic_cast<Gtk::Box*>(logout_->get_child());
  core::widgets::clearChildren(*content);
  if (shown.busy) {
    auto* ring = Gtk::make_managed<Gtk::Spinner>();
    ring->set_size_request(18, 18);
    ring->start();
    content->pack_start(*ring, Gtk::PACK_SHRINK);
  } else {
    content->pack_start(*iconImage("system-log-out-symbolic"), Gtk::PACK_SHRINK);
  }
  content->show_all();
}

void ClientAccountPage::renderOrders(const ClientOrdersState& s) {
  const OrdersView shown = ordersView(s);
  switch (shown.face) {
    case OrdersFace::loading:
      ordersBody_.set_visible_child("loading");
      return;
    case OrdersFace::failed:
      ordersBody_.set_visible_child("failed");
      return;
    case OrdersFace::empty:
      ordersBody_.set_visible_child("empty");
      return;
    case OrdersFace::list:
      break;
  }
  core::widgets::clearChildren(ordersRows_);
  orderRows_.clear();
  loadMore_ = nullptr;
  for (std::size_t i = 0; i < s.orders.size(); ++i) {
    const std::array<std::string, 6> texts = orderCells(s.orders[i], t_);
    if (i > 0) ordersRows_.pack_start(*Gtk::make_managed<Gtk::Separator>(), Gtk::PACK_SHRINK);
    auto* status = cell(texts[3]);
    status->set_xalign(0.5);
    auto* pill = Gtk::make_managed<Gtk::Frame>();
    styleClass(*pill, "vex-pill");
    pill->add(*status);
    pill->set_halign(Gtk::ALIGN_FILL);
    auto* row = tableRow({cell(texts[0]), cell(texts[1]), cell(texts[2], true), pill,
                          cell(texts[4]), cell(texts[5])});
    row->set_name("order-row");
    ordersRows_.pack_start(*row, Gtk::PACK_SHRINK);
    orderRows_.push_back(row);
  }
  if (shown.end == OrdersEnd::spinner) {
    auto* s2 = spinner();
    s2->property_margin() = 8;
    ordersRows_.pack_start(*s2, Gtk::PACK_SHRINK);
  } else if (shown.end == OrdersEnd::loadMore) {
    loadMore_ = Gtk::make_managed<Gtk::Button>(t_.client().ordersLoadMore());
    loadMore_->set_name("orders-load-more");
    loadMore_->set_relief(Gtk::RELIEF_NONE);
    loadMore_->signal_clicked().connect([this] { orders_->loadMore(); });
    ordersRows_.pack_start(*loadMore_, Gtk::PACK_SHRINK);
  }
  ordersRows_.show_all();
  ordersBody_.set_visible_child("list");
}

void ClientAccountPage::reloadAdvertisements() {
  carouselTimer_.cancel();
  ads_.set_visible_child("loading");
  auto alive = scope_.lifetime();
  account_.fetchAdvertisements().then(
      [this, alive](const ClientAccountResult<std::vector<ClientAdvertisement>>& ads) {
        if (alive.expired()) return;
        if (ads) {
          showAdvertisements(*ads);
        } else {
          ads_.set_visible_child("failed");
        }
      });
}

void ClientAccountPage::showAdvertisements(const std::vector<ClientAdvertisement>& ads) {
  adList_ = ads;
  core::widgets::clearChildren(carousel_);
  core::widgets::clearChildren(dots_);
  if (ads.empty()) {
    ads_.set_visible_child("empty");
    return;
  }
  for (std::size_t i = 0; i < ads.size(); ++i) {
    const auto& ad = ads[i];
    auto* tile = Gtk::make_managed<Gtk::Overlay>();
    tile->set_name("ad-tile");
    styleClass(*tile, "vex-ad-tile");
    Gtk::Widget* picture = nullptr;
    if (ad.localImagePath) {
      try {
        auto pixbuf = Gdk::Pixbuf::create_from_file(*ad.localImagePath, 640, 360, true);
        picture = Gtk::make_managed<Gtk::Image>(pixbuf);
      } catch (const Glib::Error&) {
      }
    }
    // Without a picture on disk the page shows the broken-picture icon.
    if (picture == nullptr) picture = iconImage("image-missing-symbolic", Gtk::ICON_SIZE_DIALOG);
    picture->set_hexpand(true);
    picture->set_vexpand(true);
    tile->add(*picture);
    auto* caption = Gtk::make_managed<Gtk::Label>();
    caption->set_markup("<span foreground='white' weight='semibold'>" +
                        Glib::Markup::escape_text(ad.title) + "</span>");
    caption->set_valign(Gtk::ALIGN_END);
    caption->set_halign(Gtk::ALIGN_FILL);
    caption->set_xalign(0);
    static const auto gradient = [] {
      auto css = Gtk::CssProvider::create();
      css->load_from_data(
          "label { padding: 24px 12px 12px 12px; background-image: linear-gradient(to top, "
          "rgba(0,0,0,0.7), rgba(0,0,0,0)); }");
      return css;
    }();
    caption->get_style_context()->add_provider(gradient, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    tile->add_overlay(*caption);
    carousel_.add(*tile, std::to_string(i));
    auto* dot = Gtk::make_managed<Gtk::Box>();
    dot->set_size_request(8, 8);
    styleClass(*dot, "vex-carousel-dot");
    dots_.pack_start(*dot, Gtk::PACK_SHRINK);
  }
  carousel_.show_all();
  dots_.show_all();
  ads_.set_visible_child("carousel");
  showCarouselPage(0);
  startCarousel();
}

void ClientAccountPage::showCarouselPage(int page) {
  if (adList_.empty()) return;
  carouselPage_ = std::clamp(page, 0, static_cast<int>(adList_.size()) - 1);
  carousel_.set_visible_child(std::to_string(carouselPage_));
  auto dots = dots_.get_children();
  for (std::size_t i = 0; i < dots.size(); ++i) {
    const bool current = static_cast<int>(i) == carouselPage_;
    dots[i]->set_size_request(current ? 16 : 8, 8);
    if (current) {
      dots[i]->get_style_context()->add_class("vex-carousel-dot-current");
    } else {
      dots[i]->get_style_context()->remove_class("vex-carousel-dot-current");
    }
  }
}

void ClientAccountPage::startCarousel() {
  carouselTimer_.cancel();
  if (adList_.size() < 2) return;
  carouselTimer_.start(clock_, kCarouselInterval, [this] {
    showCarouselPage(nextCarouselPage(carouselPage_, static_cast<int>(adList_.size())));
    startCarousel();
  });
}

}  // namespace app::features::auth
