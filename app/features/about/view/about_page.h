// The about page: the logo, the app's title and version, the manual update check (builds of the
// general channel only), the terms and privacy pages, the logs page, and the local proxy
// addresses to copy. It keeps no state of its own: it follows the update state and the two port
// preferences. Main thread only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/stack.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/app_info/app_info.h"
#include "app/core/localization/translations.h"
#include "app/core/navigation/page_context.h"
#include "app/core/notification/user_messages.h"
#include "app/features/about/model/about_model.h"
#include "app/features/app_update/notifier/app_update_notifier.h"
#include "toolkit/async/task_scope.h"
#include "toolkit/state/container.h"

namespace app::features::about {

struct AboutPageServices {
  tk::state::Container* container = nullptr;  // with the core option preferences
  std::optional<core::app_info::AppInfoEntity> appInfo;
  app_update::AppUpdateNotifier* updates = nullptr;  // none: no update row
  std::string termsUrl;
  std::string privacyUrl;
  std::string supportEmail;  // opened as a "mailto:" link from the header; none: no button
  // The address of the service's WeChat official account, shown as a QR code by the header's
  // contact button; none: no button.
  std::string wechatOfficialAccount;
  std::filesystem::path logo;  // the vector logo; a stock icon stands in while it is missing
  // Opens a URI in the desktop's handler (`tryLaunch`); never fails.
  std::function<void(const std::string& uri)> launch;
  // Puts the text on the clipboard, then calls `done`.
  std::function<void(const std::string& text, std::function<void()> done)> copy;
  std::function<void(const std::string& message, core::notification::AlertType type)> toast;
  std::function<void()> showLogs;  // pushes the logs page
};

class AboutPage final : public Gtk::Box {
 public:
  AboutPage(const core::localization::Translations& t, AboutPageServices services,
            core::navigation::PageContext context);
  ~AboutPage() override;

  // The manual check of the update row; its toast appears only while the page lives.
  void checkForUpdate();

 private:
  Gtk::Widget* appBar(const AboutView& shown, core::navigation::PageContext context);
  Gtk::Widget* head(const AboutView& shown);
  Gtk::Widget* rows(const AboutView& shown);
  Gtk::Widget* updateRow();
  void followPorts();
  void showUpdateState(const app_update::AppUpdateState& state);
  Gtk::Widget* addressRow(const std::string& title, const char* name, Gtk::Label*& subtitle,
                          std::function<std::string()> address);

  const core::localization::Translations& t_;
  AboutPageServices services_;
  Gtk::Stack updateEnd_;
  Gtk::Label* mixed_ = nullptr;
  Gtk::Label* tproxy_ = nullptr;
  std::int64_t mixedPort_ = 0;
  std::int64_t tproxyPort_ = 0;
  tk::Subscription mixedSub_, tproxySub_, updateSub_;
  tk::TaskScope scope_;
};

std::unique_ptr<Gtk::Widget> buildAboutPage(const core::localization::Translations& t,
                                            AboutPageServices services,
                                            core::navigation::PageContext context);

}  // namespace app::features::about
