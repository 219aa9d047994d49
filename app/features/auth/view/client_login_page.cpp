/*
 * Draws the sign-in screen and a small session notice, both from the state that ClientAuthNotifier
 * publishes. User input goes out to the notifier through submit, the remember-me toggle and the
 * sign-out button. The answer comes back through the changes() listener to render, which picks the
 * form or the signed-in face and sets the error, spinner and button states. The constructor builds
 * both faces before it listens and draws the current state, because render touches widgets of
 * both.
 */
#include "app/features/auth/view/client_login_page.h"

#include <glibmm/main.h>

#include "app/core/widgets/style_class.h"
#include "app/features/auth/data/client_api_envelope.h"
#include "base/text.h"

namespace app::features::auth {
namespace {

using core::widgets::styleClass;

}  // namespace

ClientLoginPage::ClientLoginPage(ClientAuthNotifier& auth,
                                 const core::localization::Translations& t, std::string profileName,
                                 Actions actions)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      auth_(auth),
      t_(t),
      profileName_(std::move(profileName)),
      actions_(std::move(actions)) {
  set_name("client-login-page");
  stack_.set_transition_type(Gtk::STACK_TRANSITION_TYPE_CROSSFADE);
  stack_.set_transition_duration(250);
  stack_.set_halign(Gtk::ALIGN_CENTER);
  // 420 is a minimum width and -1 leaves the height to the content; with the centred alignment the
  // form does not stretch across a wide window.
  stack_.set_size_request(420, -1);
  stack_.set_margin_top(24);
  stack_.set_margin_start(16);
  stack_.set_margin_end(16);

  buildForm();
  buildSignedIn();

  // render selects a face by these two names, so a renamed child must be renamed there too.
  stack_.add(form_, "form");
  stack_.add(signedIn_, "signed-in");
  pack_start(stack_, Gtk::PACK_SHRINK);

  // The form is for typing: the first field takes the keyboard when the page appears.
  email_.signal_map().connect([this] {
    if (email_.get_text().empty()) email_.grab_focus();
  });
  // Filled before the page can be mapped, so the handler above finds a remembered email and leaves
  // the focus alone.
  email_.set_text(auth_.state().cachedEmail);
  password_.set_text(auth_.state().cachedPassword);
  changes_ = auth_.changes().listen([this](const ClientAuthState& s) { render(s); });
  // Draws the state as it stands now, so the page does not wait for the next change to have
  // content.
  render(auth_.state());
}

// Remember-me: its title over its hint; a change is stored with what the fields hold.
void ClientLoginPage::buildRemember() {
  auto* rememberText = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  auto* rememberTitle = Gtk::make_managed<Gtk::Label>(t_.client().rememberMe());
  rememberTitle->set_xalign(0);
  rememberHint_.set_text(t_.client().rememberMeHint());
  rememberHint_.set_xalign(0);
  styleClass(rememberHint_, "dim-label");
  rememberText->pack_start(*rememberTitle);
  rememberText->pack_start(rememberHint_);
  remember_.add(*rememberText);
  remember_.signal_toggled().connect([this] {
    // render sets this box too. Without the return, drawing a state would store it back through
    // updateRememberMe with whatever the fields hold at that moment.
    if (updatingRemember_) return;
    // The email is stored without surrounding blanks, the password exactly as typed, since blanks
    // may belong to it.
    auth_.updateRememberMe(std::string(base::trim(email_.get_text().raw())), password_.get_text(),
                           remember_.get_active());
  });
}

// The form: the description, the two named fields, remember-me, the error and the sign-in button.
void ClientLoginPage::buildForm() {
  description_.set_text(t_.client().loginDescription());
  description_.set_line_wrap(true);
  description_.set_xalign(0);
  email_.set_placeholder_text(t_.client().emailLabel());
  // The placeholder goes once text is typed; the field keeps its name for screen readers.
  email_.get_accessible()->set_name(t_.client().emailLabel());
  email_.set_input_purpose(Gtk::INPUT_PURPOSE_EMAIL);
  email_.set_activates_default(false);
  // Enter walks through the form: from the email to the password, and from there to submit.
  email_.signal_activate().connect([this] { password_.grab_focus(); });
  password_.set_placeholder_text(t_.client().passwordLabel());
  password_.get_accessible()->set_name(t_.client().passwordLabel());
  password_.set_visibility(false);
  password_.set_invisible_char(U'\u2022');
  password_.set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
  password_.signal_activate().connect([this] { submit(); });

  buildRemember();

  error_.set_line_wrap(true);
  error_.set_xalign(0);
  styleClass(error_, "error");
  // Keeps a show_all() on a parent from revealing the empty error line; only render shows it. The
  // spinner and the registration line are set up the same way.
  error_.set_no_show_all(true);

  loginLabel_.set_text(t_.client().loginButton());
  loginContent_.set_halign(Gtk::ALIGN_CENTER);
  loginContent_.pack_start(spinner_, Gtk::PACK_SHRINK);
  loginContent_.pack_start(loginLabel_, Gtk::PACK_SHRINK);
  spinner_.set_no_show_all(true);
  login_.add(loginContent_);
  styleClass(login_, "suggested-action");
  login_.signal_clicked().connect([this] { submit(); });

  form_.pack_start(description_, Gtk::PACK_SHRINK);
  // Each field has its name above it, which stays while the field is focused or filled (a
  // placeholder goes with the focus).
  for (auto [title, field] :
       {std::pair{&emailTitle_, &email_}, std::pair{&passwordTitle_, &password_}}) {
    // Reads the placeholder back as the title, so this loop must run after both placeholders are
    // set.
    title->set_text(field->get_placeholder_text());
    title->set_xalign(0);
    // Ties the title to its field, which also lets assistive tools name the field by it.
    title->set_mnemonic_widget(*field);
    styleClass(*title, "dim-label");
    form_.pack_start(*title, Gtk::PACK_SHRINK);
    form_.pack_start(*field, Gtk::PACK_SHRINK);
  }
  form_.pack_start(remember_, Gtk::PACK_SHRINK);
  form_.pack_start(error_, Gtk::PACK_SHRINK);
  form_.pack_start(login_, Gtk::PACK_SHRINK);
}

// The signed-in face: who, which subscription and since when, sign-out and back.
void ClientLoginPage::buildSignedIn() {
  for (auto* l : {&signedInAs_, &subscription_, &registered_}) {
    l->set_xalign(0);
    l->set_line_wrap(true);
  }
  logout_.set_label(t_.client().logoutButton());
  styleClass(logout_, "suggested-action");
  logout_.signal_clicked().connect([this] { auth_.logout(); });
  back_.set_label(t_.client().closeButton());
  back_.signal_clicked().connect([this] {
    if (actions_.goBack) actions_.goBack();
  });
  signedIn_.pack_start(signedInAs_, Gtk::PACK_SHRINK);
  signedIn_.pack_start(subscription_, Gtk::PACK_SHRINK);
  signedIn_.pack_start(registered_, Gtk::PACK_SHRINK);
  registered_.set_no_show_all(true);
  signedIn_.pack_start(logout_, Gtk::PACK_SHRINK);
  signedIn_.pack_start(back_, Gtk::PACK_SHRINK);
}

// Runs on every render, so cached values that arrive after construction still reach the form.
void ClientLoginPage::fill(const ClientAuthState& s) {
  // Prefill only empty fields: what the user typed is never overwritten.
  if (!s.cachedEmail.empty() && email_.get_text().empty()) email_.set_text(s.cachedEmail);
  if (!s.cachedPassword.empty() && password_.get_text().empty()) {
    password_.set_text(s.cachedPassword);
  }
}

void ClientLoginPage::render(const ClientAuthState& s) {
  fill(s);
  // set_active emits toggled before it returns if the value changes, so the flag must be raised
  // before the call and lowered after it.
  updatingRemember_ = true;
  remember_.set_active(s.rememberMe);
  updatingRemember_ = false;
  const LoginView shown = loginView(s, t_, profileName_);
  if (shown.error) {
    error_.set_text(*shown.error);
    error_.show();
  } else {
    error_.hide();
  }
  login_.set_sensitive(!shown.busy);
  logout_.set_sensitive(!shown.busy);
  spinner_.set_visible(shown.busy);
  if (shown.busy)
    spinner_.start();
  else
    spinner_.stop();

  signedInAs_.set_text(shown.signedInAs);
  subscription_.set_text(shown.subscription);
  if (shown.registered) {
    registered_.set_text(*shown.registered);
    registered_.show();
  } else {
    registered_.hide();
  }
  stack_.set_visible_child(shown.signedIn ? "signed-in" : "form");
  const bool signedIn = shown.signedIn;
  // Acts on the change to signed in, not on the state itself: for signed out, signed in, signed
  // in, goHome is scheduled once, at the second.
  if (signedIn && !wasSignedIn_ && actions_.goHome) {
    // One frame later, and only if the page is still signed in and on screen.
    Glib::signal_idle().connect_once(sigc::track_obj(
        [this] {
          if (auth_.state().signedIn() && get_mapped() && actions_.goHome) actions_.goHome();
        },
        *this));
  }
  // Updated last, since the test above needs the previous value; a sign-out resets it, so the next
  // sign-in counts again.
  wasSignedIn_ = signedIn;
}

// Sends the values validateLoginForm returns, not the raw field text; if it returns none, the user
// is notified and no login starts. The outcome is not read here: it arrives as a state change in
// render.
void ClientLoginPage::submit() {
  auto form = validateLoginForm(email_.get_text(), password_.get_text());
  if (!form) {
    if (actions_.notify) actions_.notify(t_.client().formValidationError());
    return;
  }
  auth_.login(form->email, form->password);
}

// Shows the notifier's error with a sign-in button, but only while signed out and with a non-empty
// message; a signed-out state without one keeps the notice hidden.
ClientSessionNotice::ClientSessionNotice(ClientAuthNotifier& auth,
                                         const core::localization::Translations& t,
                                         std::function<void()> openLogin)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8) {
  set_name("client-session-notice");
  get_style_context()->add_class("frame");
  set_margin_top(8);
  message_.set_line_wrap(true);
  message_.set_xalign(0);
  login_.set_label(t.client().loginButton());
  login_.set_relief(Gtk::RELIEF_NONE);
  login_.set_halign(Gtk::ALIGN_END);
  login_.signal_clicked().connect([openLogin = std::move(openLogin)] {
    if (openLogin) openLogin();
  });
  pack_start(message_, Gtk::PACK_SHRINK);
  pack_start(login_, Gtk::PACK_SHRINK);
  set_no_show_all(true);
  auto render = [this](const ClientAuthState& s) {
    bool show = !s.signedIn() && s.errorMessage && !s.errorMessage->empty();
    if (show) {
      message_.set_text(*s.errorMessage);
      // The box opts out of show_all(), which then skips its children as well, so each child has
      // to be shown by itself.
      message_.show();
      login_.show();
      this->show();
    } else {
      hide();
    }
  };
  changes_ = auth.changes().listen(render);
  render(auth.state());
}

}  // namespace app::features::auth
