// The sign-in screen ("client/login"): the e-mail and password form with remember-me, the error
// of the last attempt and a sign-in button that spins while a sign-in runs; for a signed-in user
// a short account view with sign-out and back. It draws `ClientAuthNotifier`'s state and calls
// its operations; a sign-in that succeeds leads home (`goHome`). What it shows and sends is
// decided by its model (client_login_model.h). Main thread only; the notifier and translations
// must outlive the page.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stack.h>

#include <functional>
#include <optional>
#include <string>

#include "app/features/auth/model/client_login_model.h"
#include "app/features/auth/notifier/client_auth_notifier.h"

namespace app::features::auth {

class ClientLoginPage final : public Gtk::Box {
 public:
  struct Actions {
    std::function<void()> goHome;  // replaces the navigation stack with home
    std::function<void()> goBack;  // leaves the screen when the router can go back
    std::function<void(const std::string&)> notify;  // a transient message at the bottom
  };
  ClientLoginPage(ClientAuthNotifier& auth, const core::localization::Translations& t,
                  std::string profileName, Actions actions);

  // For tests: the widgets the user works with.
  Gtk::Entry& emailField() { return email_; }
  Gtk::Entry& passwordField() { return password_; }
  // The names shown above the two fields.
  Gtk::Label& emailTitle() { return emailTitle_; }
  Gtk::Label& passwordTitle() { return passwordTitle_; }
  Gtk::CheckButton& rememberBox() { return remember_; }
  Gtk::Button& loginButton() { return login_; }
  Gtk::Label& errorLabel() { return error_; }
  bool showsSignedInView() const { return stack_.get_visible_child_name() == "signed-in"; }
  void submit();

 private:
  void buildForm();
  void buildRemember();
  void buildSignedIn();
  void render(const ClientAuthState& s);
  void fill(const ClientAuthState& s);

  ClientAuthNotifier& auth_;
  const core::localization::Translations& t_;
  std::string profileName_;
  Actions actions_;
  Gtk::Stack stack_;
  Gtk::Box form_{Gtk::ORIENTATION_VERTICAL, 12};
  Gtk::Box signedIn_{Gtk::ORIENTATION_VERTICAL, 12};
  Gtk::Label description_, rememberHint_, error_, emailTitle_, passwordTitle_;
  Gtk::Entry email_, password_;
  Gtk::CheckButton remember_;
  Gtk::Button login_;
  Gtk::Box loginContent_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Spinner spinner_;
  Gtk::Label loginLabel_;
  Gtk::Label signedInAs_, subscription_, registered_;
  Gtk::Button logout_, back_;
  bool updatingRemember_ = false;
  bool wasSignedIn_ = false;
  tk::Subscription changes_;
};

// The card on the home page that tells a signed-out user why the session ended or sign-in
// failed, with a button to the sign-in screen. Hidden while signed in or without a message.
class ClientSessionNotice final : public Gtk::Box {
 public:
  ClientSessionNotice(ClientAuthNotifier& auth, const core::localization::Translations& t,
                      std::function<void()> openLogin);
  Gtk::Label& message() { return message_; }

 private:
  Gtk::Label message_;
  Gtk::Button login_;
  tk::Subscription changes_;
};

// Signs the account out once when the root view goes away (the app is ending); the quit path
// may have done so already, which makes this call return at once.
class ClientModeWrapper {
 public:
  explicit ClientModeWrapper(window::AppCloseHandler& auth) : auth_(auth) {}
  ~ClientModeWrapper() { detached(); }
  void detached() {
    if (handled_) return;
    handled_ = true;
    auth_.handleAppClose();
  }

 private:
  window::AppCloseHandler& auth_;
  bool handled_ = false;
};

}  // namespace app::features::auth
