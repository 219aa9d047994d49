/*
 * Drives a stack of three children, loading, content and error, from the outcome of a load. load()
 * ends in showCatalog(), which stores the catalog and the payment choice, or in showError().
 * buildContent() makes the widgets anew from those two stored values, so a new choice needs no
 * request. Widths reach relayout() from the scroller's allocation and from each rebuild, and set
 * the column count. Work that may outlast the page checks the scope's lifetime before touching it.
 */
#include "app/features/product/view/product_store_page.h"

#include <glibmm/main.h>
#include <glibmm/markup.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/image.h>
#include <gtkmm/spinner.h>
#include <gtkmm/togglebutton.h>

#include <algorithm>

#include "app/core/localization/translated_text.h"
#include "app/core/model/failures.h"
#include "app/core/notification/user_messages.h"
#include "app/core/widgets/child_widgets.h"
#include "app/core/widgets/icon_button.h"
#include "app/core/widgets/style_class.h"
#include "toolkit/http/http_error.h"

namespace app::features::product {
namespace {

constexpr int kCellSpacing = 12;
constexpr int kCellHeight = 260;

// A style of its own for one widget, above the theme's.
void restyle(Gtk::Widget& w, const std::string& css) {
  // The provider belongs to this widget's own style context and does not pass to its children. The
  // card's 12 px padding therefore leaves the boxes inside it alone, though they match the same
  // selector.
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(css);
  w.get_style_context()->add_provider(provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

using core::widgets::styleClass;

using core::widgets::iconImage;

// Only the value is escaped; the markup around it goes in as written and must be well formed. A
// plan named A & B thus shows its ampersand instead of breaking the markup.
Gtk::Label* text(const std::string& value, const std::string& markupOpen = {},
                 const std::string& markupClose = {}) {
  auto* label = Gtk::make_managed<Gtk::Label>();
  label->set_markup(markupOpen + Glib::Markup::escape_text(value) + markupClose);
  label->set_line_wrap(true);
  return label;
}

// A wrapped text at the start of its line.
Gtk::Label* leftText(const std::string& value, const std::string& markupOpen = {},
                     const std::string& markupClose = {}) {
  Gtk::Label* label = text(value, markupOpen, markupClose);
  label->set_xalign(0);
  return label;
}

}  // namespace

ProductStorePage::ProductStorePage(auth::ClientAuthNotifier& auth, ProductRepository& repository,
                                   const core::localization::Translations& t, Actions actions,
                                   tk::Clock& clock)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      auth_(auth),
      repository_(repository),
      t_(t),
      actions_(std::move(actions)),
      clock_(clock) {
  set_name("product-store-page");
  refresh_ = Gtk::make_managed<Gtk::Button>();
  refresh_->set_name("store-refresh");
  core::widgets::makeIconButton(*refresh_, "view-refresh-symbolic", t.store().refresh());
  refresh_->signal_clicked().connect([this] { refresh(); });

  auto* spinner = Gtk::make_managed<Gtk::Spinner>();
  spinner->set_size_request(32, 32);
  spinner->set_halign(Gtk::ALIGN_CENTER);
  spinner->set_valign(Gtk::ALIGN_CENTER);
  spinner->start();
  body_.add(*spinner, "loading");
  // Both sides together take 32 px, which the width passed to relayout() leaves out; a change here
  // must be made there and in buildContent() too.
  content_.set_border_width(16);
  content_.set_valign(Gtk::ALIGN_START);
  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll_.add(content_);
  body_.add(scroll_, "content");
  error_.set_valign(Gtk::ALIGN_CENTER);
  error_.set_halign(Gtk::ALIGN_CENTER);
  error_.set_border_width(24);
  errorText_.set_line_wrap(true);
  errorText_.set_justify(Gtk::JUSTIFY_CENTER);
  body_.add(error_, "error");
  pack_start(body_, Gtk::PACK_EXPAND_WIDGET);
  scroll_.signal_size_allocate().connect([this](Gtk::Allocation& a) {
    // Allocation also runs when only the height changes, and relayout() itself can cause another
    // pass; an unchanged width stops here, so the two do not keep setting each other off.
    if (a.get_width() == width_) return;
    width_ = a.get_width();
    const int width = width_ - 32;
    // Changing size requests in the middle of an allocation would disturb the layout under way, so
    // the new width is applied from the idle loop. A 700 px scroller gives 668 here. track_obj
    // drops the call if the page is destroyed first.
    Glib::signal_idle().connect_once(sigc::track_obj([this, width] { relayout(width); }, *this));
  });
  show_all();

  // The catalog depends on the signed-in state: a flip loads it anew, with the spinner.
  signedIn_ = auth_.state().signedIn();
  // A change that leaves the signed-in flag as it was is ignored. The load here bypasses
  // refresh(), so it starts even while another runs and makes that one's answer stale.
  changes_ = auth_.changes().listen([this](const auth::ClientAuthState& s) {
    if (s.signedIn() == signedIn_) return;
    signedIn_ = s.signedIn();
    load(false);
  });
  load(false);
}

ProductStorePage::~ProductStorePage() {
  // Goes first: closeNow() can run the dialog's callback, which returns early only because the
  // page's lifetime has already ended.
  scope_.close();
  // A dialog still open reports to nobody.
  if (dialog_ != nullptr) dialog_->closeNow();
}

void ProductStorePage::refresh() {
  if (loading_) return;
  load(true);
}

void ProductStorePage::setLoading(bool loading) {
  loading_ = loading;
  refresh_->set_sensitive(!loading);
  // While a reload runs the button spins in place of its icon.
  if (refresh_->get_child() != nullptr) refresh_->remove();
  if (loading) {
    auto* ring = Gtk::make_managed<Gtk::Spinner>();
    ring->set_size_request(16, 16);
    ring->start();
    refresh_->add(*ring);
  } else {
    refresh_->add(*iconImage("view-refresh-symbolic"));
  }
  refresh_->show_all();
}

tk::Future<void> ProductStorePage::load(bool keepContent) {
  // Numbers this load. If a sign-out starts load 2 while load 1 waits, load 1 comes back with 1
  // against 2 and leaves both the view and the loading state to load 2.
  const int number = ++loads_;
  setLoading(true);
  if (!keepContent) body_.set_visible_child("loading");
  // Held in the coroutine, not the page, so it can still be asked after the page has gone; it is
  // tested before loads_, which is a member.
  auto alive = scope_.lifetime();
  ProductResult<ProductCatalog> catalog = std::unexpected(ProductUnexpected{});
  try {
    catalog = co_await loadStoreCatalog(auth_, repository_, scope_);
  } catch (const std::exception& e) {
    // The load fails only when the page's scope has gone, which the check below sees.
    catalog = std::unexpected(ProductUnexpected{e.what()});
  }
  // A page gone, or a newer load started, drops the answer.
  if (alive.expired() || number != loads_) co_return;
  setLoading(false);
  if (catalog) {
    showCatalog(*catalog);
  } else {
    showError(catalog.error());
  }
}

void ProductStorePage::showCatalog(const ProductCatalog& catalog) {
  catalog_ = catalog;
  selected_ = reconcileSelectedPayment(catalog, selected_);
  buildContent();
  body_.set_visible_child("content");
}

void ProductStorePage::selectPayment(const std::string& type) {
  selected_ = type;
  buildContent();
}

// cards_ and grid_ point at widgets inside content_, so they are reset together with it. A null
// grid_ afterwards means there is no product to lay out, which relayout() checks.
void ProductStorePage::buildContent() {
  core::widgets::clearChildren(content_);
  cards_.clear();
  grid_ = nullptr;
  if (!catalog_) return;
  const StoreContent shown = storeContent(*catalog_, selected_, t_);
  if (shown.notice)
    content_.pack_start(*leftText(*shown.notice, "<small>", "</small>"), Gtk::PACK_SHRINK);
  content_.pack_start(*leftText(t_.store().selectPayment(), "<b>", "</b>"), Gtk::PACK_SHRINK);
  if (shown.noPaymentMethods) {
    content_.pack_start(*leftText(*shown.noPaymentMethods), Gtk::PACK_SHRINK);
  } else {
    content_.pack_start(*paymentChips(shown.chips), Gtk::PACK_SHRINK);
  }
  if (shown.noProducts) {
    content_.pack_start(*leftText(*shown.noProducts), Gtk::PACK_SHRINK);
  } else {
    grid_ = Gtk::make_managed<Gtk::FlowBox>();
    grid_->set_name("product-grid");
    grid_->set_selection_mode(Gtk::SELECTION_NONE);
    grid_->set_homogeneous(true);
    grid_->set_row_spacing(kCellSpacing);
    grid_->set_column_spacing(kCellSpacing);
    // The position is handed to buy() as an index into the catalog's products, so the cards must
    // come in the products' order with none left out in between.
    for (std::size_t i = 0; i < shown.cards.size(); ++i) {
      Gtk::Box* card = productCard(shown.cards[i], static_cast<int>(i));
      // The flow box wraps the card in a child of its own, so get_parent() below finds the cell
      // only after this call.
      grid_->add(*card);
      // The cell is the card: the toolkit theme pads a flow box's children.
      restyle(*card->get_parent(), "flowboxchild { padding: 0; }");
      cards_.push_back(card);
    }
    content_.pack_start(*grid_, Gtk::PACK_SHRINK);
  }
  // The direct relayout() below is needed because a rebuild at the same width does not get past
  // the allocation handler's check. Before the first allocation width_ is -1, and that handler
  // does the work instead.
  content_.show_all();
  // The cards' natural widths, which choose the columns, are known once they are shown.
  if (grid_ != nullptr && width_ > 0) relayout(width_ - 32);
}

Gtk::FlowBox* ProductStorePage::paymentChips(const std::vector<PaymentChip>& shown) {
  auto* chips = Gtk::make_managed<Gtk::FlowBox>();
  chips->set_selection_mode(Gtk::SELECTION_NONE);
  chips->set_row_spacing(kCellSpacing);
  chips->set_column_spacing(kCellSpacing);
  chips->set_homogeneous(false);
  for (const PaymentChip& method : shown) {
    auto* chip = Gtk::make_managed<Gtk::ToggleButton>();
    chip->set_name("payment-chip");
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
    row->pack_start(*iconImage(method.icon), Gtk::PACK_SHRINK);
    row->pack_start(*text(method.name, method.selected ? "<b>" : "", method.selected ? "</b>" : ""),
                    Gtk::PACK_SHRINK);
    chip->add(*row);
    // Set before the handler is connected, since set_active() emits clicked when the state
    // changes. The other way round, building a selected chip would queue a rebuild, which would
    // build it again, without end.
    chip->set_active(method.selected);
    // The rebuild destroys this chip, so it waits until the click has been handled. The type is
    // copied because the PaymentChip does not outlive buildContent().
    chip->signal_clicked().connect([this, type = method.type] {
      Glib::signal_idle().connect_once(
          sigc::track_obj([this, type] { selectPayment(type); }, *this));
    });
    chips->add(*chip);
  }
  return chips;
}

Gtk::Box* ProductStorePage::productCard(const ProductCard& shown, int index) {
  auto* card = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  card->set_name("product-card");
  styleClass(*card, "vex-card");
  // Padding, not a border width: a container's border width lies outside what it draws, so the
  // card would look narrower than its cell.
  restyle(*card, "box { padding: 12px; }");
  card->pack_start(*text(shown.name, "<b>", "</b>"), Gtk::PACK_SHRINK);
  card->pack_start(*text(shown.price, "<span size='x-large' weight='bold'>", "</span>"),
                   Gtk::PACK_SHRINK);
  for (const std::string& line : shown.infoLines) {
    auto* chip = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
    chip->set_name("product-feature");
    chip->set_halign(Gtk::ALIGN_CENTER);
    // Beside the first line should the text wrap (a single column narrower than the line).
    Gtk::Image* mark = iconImage("emblem-ok-symbolic");
    mark->set_valign(Gtk::ALIGN_START);
    chip->pack_start(*mark, Gtk::PACK_SHRINK);
    chip->pack_start(*text(line, "<small>", "</small>"), Gtk::PACK_SHRINK);
    card->pack_start(*chip, Gtk::PACK_SHRINK);
  }
  auto* buyButton = Gtk::make_managed<Gtk::Button>(t_.store().purchaseButton());
  buyButton->set_name("product-buy");
  buyButton->set_valign(Gtk::ALIGN_END);
  buyButton->signal_clicked().connect([this, index] {
    Glib::signal_idle().connect_once(sigc::track_obj([this, index] { buy(index); }, *this));
  });
  card->pack_end(*buyButton, Gtk::PACK_SHRINK);
  return card;
}

// Takes the width inside the content's border. At 668 px, four columns leave three gaps of 12 px,
// so each card gets (668 - 36) / 4 = 158 px; if the widest card wants more than its share,
// fitCrossAxisCount() can settle on fewer columns.
void ProductStorePage::relayout(int width) {
  int widest = 0;
  for (auto* card : cards_) {
    int minimum = 0, natural = 0;
    card->get_preferred_width(minimum, natural);
    widest = std::max(widest, natural);
  }
  columns_ = fitCrossAxisCount(width, widest, kCellSpacing);
  if (grid_ == nullptr) return;
  // Equal minimum and maximum fix the count; otherwise the flow box would choose one from the
  // space it finds.
  grid_->set_min_children_per_line(columns_);
  grid_->set_max_children_per_line(columns_);
  // The homogeneous grid gives each card its share of the width; each is 260 px high.
  for (auto* card : cards_) card->set_size_request(-1, kCellHeight);
}

void ProductStorePage::showError(const ProductFailure& failure) {
  // errorText_ is a member used again for each failure, so it is named apart from the managed
  // widgets, and packed anew below to sit between the icon and the buttons.
  core::widgets::clearChildren(error_, {&errorText_});
  const bool authRequired = std::holds_alternative<ProductAuthRequired>(failure);
  const bool unsupported = std::holds_alternative<ProductApiUnsupported>(failure);
  const auto* http = std::get_if<ProductHttpFailure>(&failure);
  const auto& s = t_.store();
  if (authRequired) {
    error_.pack_start(*iconImage("dialog-password-symbolic", Gtk::ICON_SIZE_DIALOG),
                      Gtk::PACK_SHRINK);
    const auto& message = auth_.state().errorMessage;
    errorText_.set_text(message && !message->empty() ? *message : s.loginRequired());
    error_.pack_start(errorText_, Gtk::PACK_SHRINK);
    // No refresh button goes with it: a successful sign-in flips the signed-in state, and the
    // listener from the constructor loads the catalog.
    auto* login = Gtk::make_managed<Gtk::Button>(s.openLogin());
    login->set_name("store-open-login");
    login->set_halign(Gtk::ALIGN_CENTER);
    styleClass(*login, "suggested-action");
    login->signal_clicked().connect([this] {
      if (actions_.openLogin) actions_.openLogin();
    });
    error_.pack_start(*login, Gtk::PACK_SHRINK);
  } else {
    error_.pack_start(*iconImage("dialog-error-symbolic", Gtk::ICON_SIZE_DIALOG), Gtk::PACK_SHRINK);
    // An HTTP failure says what went wrong with the connection; any other is unexpected here.
    errorText_.set_text(unsupported ? t_.client().unsupportrequest()
                        : http      ? core::model::ErrorPresenter(t_).errorToPair(http->error).type
                                    : core::localization::translatedText(t_, "failure.unexpected"));
    error_.pack_start(errorText_, Gtk::PACK_SHRINK);
    // Without a usable web address the button is left out. An unexpected failure gets none either
    // and offers just the refresh.
    auto uri = resolveProductPurchaseUri(actions_.webHost);
    if (uri && (unsupported || http != nullptr)) {
      auto* web = Gtk::make_managed<Gtk::Button>(t_.client().purchasePlan());
      web->set_name("store-open-web");
      web->set_halign(Gtk::ALIGN_CENTER);
      web->signal_clicked().connect([this, link = *uri] {
        if (actions_.launch) actions_.launch(link);
      });
      error_.pack_start(*web, Gtk::PACK_SHRINK);
    }
    auto* again = Gtk::make_managed<Gtk::Button>(s.refresh());
    again->set_name("store-error-refresh");
    again->set_halign(Gtk::ALIGN_CENTER);
    again->signal_clicked().connect([this] { refresh(); });
    error_.pack_start(*again, Gtk::PACK_SHRINK);
  }
  error_.show_all();
  body_.set_visible_child("error");
}

void ProductStorePage::report(const std::string& message, bool success) {
  lastReport_ = message;
  (success ? core::notification::CustomToast::success(message)
           : core::notification::CustomToast::error(message))
      .show();
}

// Works on the stored catalog, and an index outside it is ignored without a message. The flow gets
// its own copy of the launcher, so opening a payment page does not go through this page object.
void ProductStorePage::buy(int index) {
  if (!catalog_ || index < 0 || index >= static_cast<int>(catalog_->products.size())) return;
  if (!canStartPurchase(*catalog_, selected_)) {
    report(t_.store().paymentMethodsUnavailable(), false);
    return;
  }
  // The web address of a payment opens only when it is one.
  auto flow = PurchaseFlow::create(
      repository_, chosenPaymentMethod(*catalog_, selected_), catalog_->products[index], t_,
      [launch = actions_.launch](const std::string& url) { return launch && launch(url); }, clock_);
  flow->start();
  auto alive = scope_.lifetime();
  dialog_ = PurchaseDialog::open(dynamic_cast<Gtk::Window*>(get_toplevel()), flow, t_,
                                 [this, alive](std::optional<PurchaseDialogResult> result) {
                                   if (alive.expired()) return;
                                   dialog_ = nullptr;
                                   if (!result) return;
                                   if (result->success) {
                                     report(t_.store().purchaseSuccess(), true);
                                     refresh();
                                   } else {
                                     report(result->message.value_or(""), false);
                                   }
                                 });
}

}  // namespace app::features::product
