// The profile details page of "profiles/new" and "profiles/:id": an app bar (title, "Save", and
// for a stored profile a menu with "Update" and "Delete"), the form (name, URL, automatic update
// interval, last update, subscription figures), the outbound editor for a stored profile, and a
// busy layer while a save, update or delete runs. The page keeps no state of its own: it draws the
// `ProfileDetailsNotifier` of its id and hands every edit and action to it; it reacts to the
// outcomes of save, update and delete with the app's messages and closes after a save or delete.
//
// The interval dialog is reached through `IntervalInput`; by default it is the settings input
// dialog (digits only, the port check, "Disable"). Main thread only.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/localization/translations.h"
#include "app/features/profile/view/json_editor.h"
#include "app/features/profile/notifier/profile_details_notifier.h"
#include "toolkit/async/task_scope.h"
#include "toolkit/state/container.h"

namespace app::features::profile::details {

// Asks for the automatic update interval: `done` receives the outcome (cancelled, disabled, or a
// number of hours that passed the port check).
struct IntervalAnswer {
  enum class Kind { cancel, disable, hours } kind = Kind::cancel;
  int hours = 0;
};
using IntervalInput =
    std::function<void(Gtk::Window* parent, const std::string& title, std::optional<int> initial,
                       std::function<void(IntervalAnswer)> done)>;
// The settings input dialog with a digits-only field, "Disable", Cancel and OK; `t` outlives it.
IntervalInput defaultIntervalInput(const core::localization::Translations& t);

class ProfileDetailsPage final : public Gtk::Overlay {
 public:
  struct Services {
    // Closes the page (pops its route).
    std::function<void()> close;
    IntervalInput intervalInput;
  };
  ProfileDetailsPage(tk::state::Container& container, std::string id,
                     const core::localization::Translations& t, Services services);
  ~ProfileDetailsPage() override;

  // The parts tests look at.
  Gtk::Entry* nameEntry() { return name_; }
  Gtk::Entry* urlEntry() { return url_; }
  JsonEditor* editor() { return editor_; }
  Gtk::Button& saveButton() { return save_; }
  bool busy() const { return busy_.get_visible(); }

 private:
  void buildBar();
  void buildBusyLayer();
  void onState(const tk::state::AsyncValue<ProfileDetailsResult>* previous,
               const tk::state::AsyncValue<ProfileDetailsResult>& next);
  void buildForm(const ProfileDetailsState& s);
  void refresh(const ProfileDetailsState& s);
  void reactToOutcomes(const ProfileDetailsState* before, const ProfileDetailsState& now);
  void showLoadError(const std::string& title);
  void showError(const ProfileFailurePtr& failure);
  void askInterval();
  Gtk::Window* window();
  ProfileDetailsNotifier& notifier();

  tk::state::Container& container_;
  std::string id_;
  const core::localization::Translations& t_;
  Services services_;
  Gtk::Box page_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box bar_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Button save_;
  Gtk::MenuButton more_;
  Gtk::Menu moreMenu_;
  Gtk::ScrolledWindow scroll_;
  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::EventBox busy_;
  Gtk::Entry* name_ = nullptr;
  Gtk::Label* nameError_ = nullptr;
  Gtk::Entry* url_ = nullptr;
  Gtk::Label* urlError_ = nullptr;
  Gtk::Label* intervalText_ = nullptr;
  Gtk::Label* lastUpdate_ = nullptr;
  Gtk::Label* figures_ = nullptr;
  JsonEditor* editor_ = nullptr;
  bool built_ = false;
  tk::Subscription subscription_;
  tk::TaskScope scope_;
};

}  // namespace app::features::profile::details
