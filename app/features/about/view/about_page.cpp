/*
 * Builds the about page once from the given services, then keeps three places current: the end of
 * the update row and the two port labels. Clicks go out through the callbacks in the services, and
 * those the caller left empty are skipped. Results that may come back late, from an update check
 * or the clipboard, hold a lifetime token of the page's scope and test it before they touch the
 * page.
 */
#include "app/features/about/view/about_page.h"

#include <gdkmm/pixbuf.h>
#include <glibmm/main.h>
#include <glibmm/markup.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/listbox.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/separator.h>
#include <gtkmm/spinner.h>

#include "app/core/model/failures.h"
#include "app/core/navigation/nested_app_bar.h"
#include "app/core/widgets/icon_button.h"
#include "app/features/about/view/wechat_contact_dialog.h"
#include "app/features/config_option/data/config_option_repository.h"

namespace app::features::about {
namespace {

using app_update::AppUpdateState;
using core::notification::AlertType;
using Options = config_option::ConfigOptions;

using core::widgets::iconImage;

// A list row: an optional leading icon, a title with an optional subtitle, and its end widget.
Gtk::Box* row(const std::string& title, Gtk::Widget* leading, Gtk::Widget* end,
              Gtk::Label** subtitle = nullptr) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  box->set_border_width(10);
  if (leading != nullptr) box->pack_start(*leading, Gtk::PACK_SHRINK);
  auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  auto* label = Gtk::make_managed<Gtk::Label>(title);
  label->set_xalign(0);
  texts->pack_start(*label, Gtk::PACK_SHRINK);
  // The label is handed back empty through `subtitle`, for the caller to fill whenever its value
  // changes.
  if (subtitle != nullptr) {
    *subtitle = Gtk::make_managed<Gtk::Label>();
    (*subtitle)->set_xalign(0);
    (*subtitle)->get_style_context()->add_class("dim-label");
    (*subtitle)->set_selectable(true);
    texts->pack_start(**subtitle, Gtk::PACK_SHRINK);
  }
  box->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
  if (end != nullptr) box->pack_end(*end, Gtk::PACK_SHRINK);
  return box;
}

// Tries the file first and falls back to the stock icon when the path is empty, is no regular file
// or cannot be decoded. Both images carry the same name and a 64 pixel size, so callers need not
// know which one they got.
Gtk::Widget* logoImage(const std::filesystem::path& file) {
  if (!file.empty()) {
    std::error_code ec;
    // The overload with an error code reports a missing or unreadable path as false instead of
    // throwing.
    if (std::filesystem::is_regular_file(file, ec)) {
      try {
        // 64 by 64 is a box to fit in: with the ratio kept, a logo of 200 by 100 becomes 64 by 32.
        auto pixbuf = Gdk::Pixbuf::create_from_file(file.string(), 64, 64, true);
        auto* image = Gtk::make_managed<Gtk::Image>(pixbuf);
        image->set_name("about-logo");
        return image;
      } catch (const Glib::Error&) {
        // Drawn below with the stock icon.
      }
    }
  }
  auto* image = iconImage("help-about-symbolic", Gtk::ICON_SIZE_DIALOG);
  image->set_pixel_size(64);
  image->set_name("about-logo");
  return image;
}

}  // namespace

AboutPage::AboutPage(const core::localization::Translations& t, AboutPageServices services,
                     core::navigation::PageContext context)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), t_(t), services_(std::move(services)) {
  set_name("about-page");
  get_style_context()->add_class("vex-page");
  // Reads the member, since the parameter `services` has been moved from by now. `updateRow` can
  // be true only with an update service, which is what lets the code below use `updates` without
  // another check.
  const AboutView shown = aboutView(services_.appInfo, services_.updates != nullptr,
                                    services_.supportEmail, services_.wechatOfficialAccount, t_);
  pack_start(*appBar(shown, context), Gtk::PACK_SHRINK);
  auto* content = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  content->set_border_width(16);
  content->pack_start(*head(shown), Gtk::PACK_SHRINK, 12);
  content->pack_start(*rows(shown), Gtk::PACK_SHRINK);
  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll->add(*content);
  pack_start(*scroll, Gtk::PACK_EXPAND_WIDGET);
  show_all();
  // Needed after `show_all`: a GTK stack does not switch to a child that is still hidden, so a
  // check already running when the page opens gets its spinner here.
  if (shown.updateRow) showUpdateState(services_.updates->state());
  // Comes after `rows`, which creates the two labels that the port listeners write to.
  followPorts();
}

// The app bar with the contact buttons the services allow.
Gtk::Widget* AboutPage::appBar(const AboutView& shown, core::navigation::PageContext context) {
  core::navigation::NestedAppBarOptions bar;
  bar.title = t_.about().pageTitle();
  if (shown.wechatButton) {
    auto* wechat =
        core::widgets::iconButton("user-available-symbolic", t_.about().wechatOfficial());
    wechat->set_name("about-wechat-button");
    wechat->signal_clicked().connect(
        [this] { showWechatContactDialog(this, services_.wechatOfficialAccount, t_); });
    bar.actions.push_back(wechat);
  }
  if (shown.mailLink) {
    auto* mail = core::widgets::iconButton("mail-send-symbolic", t_.about().supportEmail());
    mail->set_name("about-support-email-button");
    // The link is copied into the handler because `shown` lives only as long as the constructor.
    mail->signal_clicked().connect([this, link = *shown.mailLink] {
      if (services_.launch) services_.launch(link);
    });
    bar.actions.push_back(mail);
  }
  return Gtk::make_managed<core::navigation::NestedAppBar>(context, std::move(bar));
}

// The head block: logo, title, version.
Gtk::Widget* AboutPage::head(const AboutView& shown) {
  auto* head = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
  head->set_halign(Gtk::ALIGN_CENTER);
  head->pack_start(*logoImage(services_.logo), Gtk::PACK_SHRINK);
  auto* title = Gtk::make_managed<Gtk::Label>();
  // The title is escaped so that a character such as "&" or "<" in a translation is not read as
  // markup.
  title->set_markup("<span size='x-large'>" + Glib::Markup::escape_text(t_.general().appTitle()) +
                    "</span>");
  head->pack_start(*title, Gtk::PACK_SHRINK);
  auto* versionLabel = Gtk::make_managed<Gtk::Label>(shown.versionText);
  versionLabel->set_name("about-version");
  head->pack_start(*versionLabel, Gtk::PACK_SHRINK);
  return head;
}

// The rows: the update check when shown, the documents, the logs, the two local addresses.
Gtk::Widget* AboutPage::rows(const AboutView& shown) {
  auto* list = Gtk::make_managed<Gtk::ListBox>();
  list->set_name("about-rows");
  list->set_selection_mode(Gtk::SELECTION_NONE);
  list->set_activate_on_single_click(true);
  // Pairs a row's content with what a click on it does. The list box wraps the content in a row of
  // its own, so a click is matched through the content's parent.
  std::vector<std::pair<Gtk::Widget*, std::function<void()>>> actions;
  auto add = [&](Gtk::Widget* widget, const char* name, std::function<void()> action) {
    widget->set_name(name);
    list->append(*widget);
    actions.emplace_back(widget, std::move(action));
  };
  auto separator = [&] {
    auto* line = Gtk::make_managed<Gtk::Separator>();
    list->append(*line);
    // The list box wraps the line in a row as well, and that row must not react like an entry.
    if (auto* r = dynamic_cast<Gtk::ListBoxRow*>(line->get_parent())) r->set_activatable(false);
  };
  if (shown.updateRow) {
    add(updateRow(), "about-update-row", [this] { checkForUpdate(); });
    separator();
  }
  auto open = [this](std::string uri) {
    return [this, uri] {
      if (services_.launch) services_.launch(uri);
    };
  };
  add(row(t_.about().termsAndConditions(), nullptr, iconImage("send-to-symbolic")),
      "about-terms-row", open(services_.termsUrl));
  add(row(t_.about().privacyPolicy(), nullptr, iconImage("send-to-symbolic")), "about-privacy-row",
      open(services_.privacyUrl));
  add(row(t_.logs().pageTitle(), iconImage("text-x-generic-symbolic"),
          iconImage("go-next-symbolic")),
      "about-logs-row", [this] {
        if (services_.showLogs) services_.showLogs();
      });
  separator();
  // The address rows are appended without an action, so only their copy button does something. The
  // address is worked out at the click, from the port as it is then.
  list->append(*addressRow(t_.config().mixedPort(), "about-mixed-port-row", mixed_,
                           [this] { return mixedAddress(mixedPort_); }));
  list->append(*addressRow(t_.config().tproxyPort(), "about-tproxy-port-row", tproxy_,
                           [this] { return tproxyAddress(tproxyPort_); }));
  // The handler takes its own copy of `actions`, as the local vector is gone once this method
  // returns.
  list->signal_row_activated().connect([actions](Gtk::ListBoxRow* activated) {
    for (const auto& [widget, action] : actions) {
      // The action may replace this page: it runs after the click.
      if (widget->get_parent() == activated) {
        // Tracking the row drops the waiting call if the row, and the page with it, is destroyed
        // before the main loop gets to it.
        Glib::signal_idle().connect_once(sigc::track_obj(action, *activated));
      }
    }
  });
  return list;
}

// The update check's row, its end following the update service's state.
Gtk::Widget* AboutPage::updateRow() {
  auto* spinner = Gtk::make_managed<Gtk::Spinner>();
  spinner->set_size_request(24, 24);
  spinner->start();
  updateEnd_.set_name("about-update-end");
  // The names "idle" and "checking" must stay the same as the strings `updateRowFace` returns,
  // since they choose the visible child.
  updateEnd_.add(*iconImage("app-update-symbolic"), "idle");
  updateEnd_.add(*spinner, "checking");
  Gtk::Widget* box = row(t_.about().checkForUpdate(), nullptr, &updateEnd_);
  showUpdateState(services_.updates->state());
  auto alive = scope_.lifetime();
  updateSub_ = services_.updates->changes().listen([this, alive](const AppUpdateState& s) {
    if (!alive.expired()) showUpdateState(s);
  });
  return box;
}

// The two address rows follow the ports of the options.
void AboutPage::followPorts() {
  using PortState = std::int64_t;
  // Without a container there are no preferences to follow, and the two labels stay empty.
  if (services_.container == nullptr) return;
  mixedSub_ = services_.container->listen(
      Options::mixedPort,
      [this](const PortState*, const PortState& port) {
        mixedPort_ = port;
        mixed_->set_text(mixedAddress(port));
      },
      true);
  tproxySub_ = services_.container->listen(
      Options::tproxyPort,
      [this](const PortState*, const PortState& port) {
        tproxyPort_ = port;
        tproxy_->set_text(tproxyAddress(port));
      },
      true);
}

// The subscriptions are cancelled while the labels and the stack still exist, so no change of a
// port or of the update state reaches a half-destroyed page.
AboutPage::~AboutPage() {
  scope_.close();
  mixedSub_.cancel();
  tproxySub_.cancel();
  updateSub_.cancel();
}

// `subtitle` is a reference to the member pointer, `mixed_` or `tproxy_`, and `row` sets it to the
// new label. The port listeners need that pointer later.
Gtk::Widget* AboutPage::addressRow(const std::string& title, const char* name,
                                   Gtk::Label*& subtitle, std::function<std::string()> address) {
  auto* copy = core::widgets::iconButton("edit-copy-symbolic", t_.general().addToClipboard());
  copy->set_name(std::string(name) + "-copy");
  // Both copy buttons have the same tooltip, so the row's title goes in front to tell them apart
  // for a screen reader.
  copy->get_accessible()->set_name(title + ": " + t_.general().addToClipboard());
  auto alive = scope_.lifetime();
  copy->signal_clicked().connect([this, alive, address] {
    if (!services_.copy) return;
    services_.copy(address(), [this, alive] {
      // The clipboard may answer after the page is gone, so the token is tested before
      // `services_`, a member of the page, is read.
      if (!alive.expired() && services_.toast) {
        services_.toast(t_.general().clipboardExportSuccessMsg(), AlertType::success);
      }
    });
  });
  auto* box = row(title, nullptr, copy, &subtitle);
  box->set_name(name);
  return box;
}

void AboutPage::showUpdateState(const AppUpdateState& state) {
  updateEnd_.set_visible_child(updateRowFace(state));
}

// Asks for a manual check and turns its result into a toast. The spinner is not handled here: it
// follows the state changes that `updateRow` listens to.
void AboutPage::checkForUpdate() {
  if (services_.updates == nullptr) return;
  auto alive = scope_.lifetime();
  services_.updates->check(true).then([this, alive](const AppUpdateState& result) {
    if (alive.expired() || !services_.toast) return;
    // Outcomes without a message, such as an available update, leave the page silent.
    if (const auto message = updateCheckMessage(result, t_)) {
      services_.toast(message->text, message->error ? AlertType::error : AlertType::success);
    }
  });
}

std::unique_ptr<Gtk::Widget> buildAboutPage(const core::localization::Translations& t,
                                            AboutPageServices services,
                                            core::navigation::PageContext context) {
  return std::make_unique<AboutPage>(t, std::move(services), context);
}

}  // namespace app::features::about
