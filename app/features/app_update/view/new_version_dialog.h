// The dialog that offers a new release: the running and the offered version, and the buttons
// "Ignore" (when `canIgnore`), "Later" (when `canDefer`) and "Update Now". Ignore and Later wait
// for their decision, then close; Update Now opens the release's address in the browser (only an
// http or https address: the manifest's text is not trusted with other schemes) and stays open.
// Without `canDefer` nothing but its buttons closes it (a required update). At most one such
// dialog is on screen: `show` while one is open logs a warning and opens nothing. The dialog
// deletes itself when closed. Main loop thread only.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/core/localization/translations.h"
#include "app/core/logger/logger.h"
#include "app/features/app_update/model/official_update_manifest.h"
#include "toolkit/async/future.h"
#include "toolkit/async/task_scope.h"

namespace app::features::app_update {

// Whether an action address may be handed to the browser: an absolute http or https URL.
bool isWebAddress(std::string_view url);

class NewVersionDialog final : public Gtk::Dialog, public core::logger::PresLogger {
 public:
  struct Options {
    std::string currentVersion;
    std::shared_ptr<const OfficialUpdateChannel> versionInfo;
    bool canIgnore = false;
    bool canDefer = false;
  };
  struct Actions {
    std::function<tk::Future<void>(std::shared_ptr<const OfficialUpdateChannel>)> ignore;
    std::function<tk::Future<void>(std::shared_ptr<const OfficialUpdateChannel>)> defer;
    std::function<bool(const std::string& url)> open;  // the browser
  };

  // Completes when the dialog has closed, at once when another one is open.
  static tk::Future<void> show(Gtk::Window* parent, const core::localization::Translations& t,
                               Options options, Actions actions);
  // The dialog on screen, if any.
  static NewVersionDialog* current();
  ~NewVersionDialog() override;

  Gtk::Button* ignoreButton() { return ignore_; }
  Gtk::Button* laterButton() { return later_; }
  Gtk::Button* updateButton() { return update_; }
  const Gtk::Label& messageLabel() const { return message_; }
  const Gtk::Label& versionsLabel() const { return versions_; }
  bool dismissible() const { return options_.canDefer; }

 protected:
  bool on_delete_event(GdkEventAny* event) override;

 private:
  NewVersionDialog(Gtk::Window* parent, const core::localization::Translations& t, Options options,
                   Actions actions);
  void decide(
      const std::function<tk::Future<void>(std::shared_ptr<const OfficialUpdateChannel>)>& f);
  void close();

  Options options_;
  Actions actions_;
  Gtk::Label message_;
  Gtk::Label versions_;
  Gtk::Button* ignore_ = nullptr;
  Gtk::Button* later_ = nullptr;
  Gtk::Button* update_ = nullptr;
  tk::Promise<void> closed_;
  bool done_ = false;
  bool busy_ = false;
  tk::TaskScope scope_;
};

}  // namespace app::features::app_update
