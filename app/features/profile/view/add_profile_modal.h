// The add-profile sheet's content. Signed out it asks the user to sign in; signed in it says that
// profiles come from the account (and that a link it was opened with was ignored), links to the
// account page and offers "Add WARP". While an add runs it shows "Adding Profile" with a progress
// bar and Cancel; a finished add closes the sheet. The faces follow the account: a sign-in or a
// sign-out while the sheet is up swaps them. Main thread only.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>

#include "app/features/profile/view/profile_pages.h"
#include "toolkit/async/task_scope.h"

namespace app::features::profile::add {

class AddProfileModal final : public Gtk::Stack {
 public:
  AddProfileModal(const core::localization::Translations& t, std::optional<std::string> link,
                  ProfilePagesServices services, PageNavigation navigation);
  ~AddProfileModal() override;

  Gtk::Button* warpButton() { return warp_; }
  bool adding() const { return get_visible_child_name() == "adding"; }
  // Runs `addWarpProfile` as the "Add WARP" button does.
  tk::Future<void> addWarp();

 private:
  void buildFaces(bool signedIn);
  Gtk::Box* signedOutFace();
  Gtk::Box* normalFace(bool openedWithLink);
  Gtk::Box* addingFace();

  const core::localization::Translations& t_;
  ProfilePagesServices services_;
  PageNavigation navigation_;
  bool openedWithLink_ = false;
  std::optional<bool> signedIn_;
  Gtk::Button* warp_ = nullptr;
  tk::Subscription account_;
  tk::TaskScope scope_;
};

}  // namespace app::features::profile::add
