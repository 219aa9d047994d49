// The profiles sheet's content: one card per profile of `ProfilesOverviewNotifier`'s list (the
// active one raised), each with its actions menu (update, share as link or QR code, export the
// configuration, edit, delete) and its subscription line; under the list the buttons Login or
// Logout, Sort and Update Subscriptions. Tapping another profile's card makes it active and closes
// the sheet. Main thread only.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <vector>

#include "app/features/profile/model/profiles_overview_model.h"
#include "app/features/profile/notifier/profiles_overview_notifier.h"
#include "app/features/profile/view/profile_pages.h"
#include "toolkit/async/task_scope.h"

namespace app::features::profile::overview {

class ProfilesOverviewModal final : public Gtk::Box {
 public:
  ProfilesOverviewModal(const core::localization::Translations& t, ProfilePagesServices services,
                        PageNavigation navigation);
  ~ProfilesOverviewModal() override;

  Gtk::Box& cards() { return cards_; }
  // The menu of the card at `index`, built as its button builds it.
  std::unique_ptr<Gtk::Menu> menuOf(const ProfileEntity& profile);
  // The sort dialog.
  Gtk::Dialog* openSortDialog();

 private:
  void buildButtons();
  void render(const tk::state::AsyncValue<ProfileResult<std::vector<ProfileEntity>>>& list);
  void showListError(const std::string& title);
  Gtk::Widget* tile(const ProfileEntity& profile);
  Gtk::Widget* subscriptionLine(const SubscriptionLine& subscription);
  void selectProfile(const std::string& id);
  void updateProfile(const ProfileEntity& profile);
  void exportConfig(const ProfileEntity& profile);
  void share(const ProfileEntity& profile, bool qr);
  void confirmDelete(const ProfileEntity& profile);
  Gtk::Window* window() { return dynamic_cast<Gtk::Window*>(get_toplevel()); }
  ProfilesOverviewNotifier& notifier();
  // A row of the sort dialog, owned by the caller; `pressed` answers both of its buttons.
  static Gtk::Widget* sortRow(const SortRow& look, std::function<void()> pressed);
  void showAccount(bool signedIn);

  const core::localization::Translations& t_;
  ProfilePagesServices services_;
  PageNavigation navigation_;
  Gtk::Box cards_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box buttons_{Gtk::ORIENTATION_HORIZONTAL, 8};
  std::vector<std::unique_ptr<Gtk::Menu>> menus_;
  bool selecting_ = false;
  bool exporting_ = false;
  bool deleting_ = false;
  Gtk::Button* account_ = nullptr;
  tk::Subscription list_;
  tk::Subscription accountChanges_;
  tk::Subscription updates_;
  tk::TaskScope scope_;
};

}  // namespace app::features::profile::overview
