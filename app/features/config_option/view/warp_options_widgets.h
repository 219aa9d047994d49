// The dialog in which the user accepts the WARP provider's terms before the first WARP profile:
// the terms text with links to the provider's terms and privacy pages (opened through `open`;
// a page that cannot be opened is only logged by it), and Decline / Agree. It answers true for
// Agree, false for Decline, and none when dismissed, then deletes itself. Main thread only.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <optional>
#include <string>

#include "app/core/localization/translations.h"
#include "toolkit/async/future.h"

namespace app::features::config_option {

class WarpLicenseAgreementModal final : public Gtk::Dialog {
 public:
  struct Links {
    std::string termsUrl;    // the provider's "/application/terms/" page
    std::string privacyUrl;  // the provider's "/application/privacypolicy/" page
    std::function<void(const std::string& url)> open;
  };
  static tk::Future<std::optional<bool>> show(Gtk::Window* parent,
                                              const core::localization::Translations& t,
                                              Links links);

  Gtk::Label& description() { return description_; }
  Gtk::Button* declineButton() { return decline_; }
  Gtk::Button* agreeButton() { return agree_; }

 private:
  WarpLicenseAgreementModal(Gtk::Window* parent, const core::localization::Translations& t,
                            Links links);
  void finish(std::optional<bool> answer);

  Links links_;
  Gtk::Label description_;
  std::vector<std::function<void()>> taps_;
  Gtk::Button* decline_ = nullptr;
  Gtk::Button* agree_ = nullptr;
  tk::Promise<std::optional<bool>> result_;
  bool answered_ = false;
};

}  // namespace app::features::config_option
