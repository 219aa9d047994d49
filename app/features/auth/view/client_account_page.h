// The account screen ("client/account"): for a signed-in user the header (who and since when, with
// the announcements, invite, purchase and logout actions; side by side from 640 px, stacked
// below), the advertisement carousel (a page every 5 s with two or more) and the order history,
// which asks for the next 20 orders when its list is scrolled to within 120 px of its end. For a
// signed-out user a prompt to sign in. The page leaves itself (`close`) when the session ends.
//
// It draws `ClientAuthNotifier`'s state and a `ClientOrdersController` of its own; the
// advertisements are asked for once per page (and again on "Refresh Ads"). Main thread only; the
// notifier, the repository, the translations and the clock must outlive the page.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stack.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/features/auth/data/client_account_repository.h"
#include "app/features/auth/model/client_account_model.h"
#include "app/features/auth/notifier/client_auth_notifier.h"
#include "app/features/auth/notifier/client_orders_controller.h"
#include "toolkit/async/task_scope.h"

namespace app::features::auth {

inline constexpr tk::Duration kCarouselInterval = std::chrono::seconds(5);

class ClientAccountPage final : public Gtk::Box {
 public:
  struct Actions {
    std::function<void()> close;                         // leaves the screen when it can
    std::function<void()> openLogin;                     // pushes the login screen
    std::function<bool(const std::string& url)> launch;  // opens a web address
    // Shows the invite link's QR dialog; empty: the page's own dialog.
    std::function<void(const std::string& url)> showInviteQr;
    std::string webHost;
  };
  ClientAccountPage(ClientAuthNotifier& auth, ClientAccountRepository& account,
                    const core::localization::Translations& t, Actions actions,
                    tk::Clock& clock = tk::Clock::system());
  ~ClientAccountPage() override;

  // For tests.
  ClientOrdersController& orders() { return *orders_; }
  bool showsSignedIn() const { return body_.get_visible_child_name() == "signed-in"; }
  bool headerSideBySide() const { return header_.get_orientation() == Gtk::ORIENTATION_HORIZONTAL; }
  std::string adsState() const { return ads_.get_visible_child_name(); }
  int carouselPage() const { return carouselPage_; }
  int orderRowCount() const { return static_cast<int>(orderRows_.size()); }
  Gtk::Button& inviteButton() { return *invite_; }
  Gtk::Button& logoutButton() { return *logout_; }
  Gtk::Button* loadMoreButton() { return loadMore_; }
  Gtk::ScrolledWindow& ordersList() { return ordersScroll_; }
  Gtk::Label& email() { return email_; }
  void reloadAdvertisements();

 private:
  // The sections, each built once by the constructor.
  void buildSignedOut();
  void buildHeader();
  void buildAdvertisements();
  void buildOrders();
  void render(const ClientAuthState& s);
  void renderOrders(const ClientOrdersState& s);
  void showAdvertisements(const std::vector<ClientAdvertisement>& ads);
  void showCarouselPage(int page);
  void layoutHeader(int width);
  void startCarousel();
  Gtk::Button* actionButton(const char* name, const char* icon, const std::string& tooltip);

  ClientAuthNotifier& auth_;
  ClientAccountRepository& account_;
  const core::localization::Translations& t_;
  Actions actions_;
  tk::Clock& clock_;
  std::unique_ptr<ClientOrdersController> orders_;

  Gtk::Stack body_;
  // Signed out.
  Gtk::Box signedOut_{Gtk::ORIENTATION_VERTICAL, 16};
  Gtk::Label signedOutText_;
  // Signed in.
  Gtk::ScrolledWindow scroll_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box headerCard_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box header_{Gtk::ORIENTATION_HORIZONTAL, 32};
  Gtk::Box info_{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Label email_, registered_;
  Gtk::Box registeredRow_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Box actionsBox_{Gtk::ORIENTATION_HORIZONTAL, 12};
  Gtk::Button *announce_ = nullptr, *invite_ = nullptr, *purchase_ = nullptr, *logout_ = nullptr;
  Gtk::Stack ads_;
  Gtk::Box carouselBox_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Stack carousel_;
  Gtk::Box dots_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Label adsFailed_, adsEmpty_;
  Gtk::Box ordersCard_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Stack ordersBody_;
  Gtk::ScrolledWindow ordersScroll_;
  Gtk::Box ordersRows_{Gtk::ORIENTATION_VERTICAL};
  std::vector<Gtk::Widget*> orderRows_;
  Gtk::Button* loadMore_ = nullptr;
  Gtk::Label ordersFailed_, ordersEmpty_;

  std::vector<ClientAdvertisement> adList_;
  int carouselPage_ = 0;
  tk::Timer carouselTimer_;
  int headerWidth_ = -1;
  int adsWidth_ = -1;
  bool wasSignedIn_ = false;
  bool closing_ = false;
  tk::Subscription changes_;
  tk::TaskScope scope_;
};

}  // namespace app::features::auth
