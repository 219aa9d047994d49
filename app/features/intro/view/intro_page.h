// The intro page a new user sees first: the app logo, the language, region and crash-report
// tiles, the consent line whose link opens the service's terms page, and Start (a thin progress
// bar once pressed). Building it starts the automatic region choice of its controller. The page
// draws `IntroController` and hands Start to it. Main thread only; the services outlive the page.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <string>

#include "app/features/common/view/enable_analytics_pref_tile.h"
#include "app/features/common/view/general_pref_tiles.h"
#include "app/features/intro/notifier/intro_controller.h"

namespace app::features::intro {

inline constexpr char kLogoAsset[] = "assets/images/logo.svg";

struct IntroPageServices {
  IntroController* controller = nullptr;
  core::localization::LocalePreferences* locale = nullptr;
  core::localization::CurrentTranslations* translations = nullptr;
  common::RegionSettings* region = nullptr;
  core::analytics::AnalyticsController* analytics = nullptr;
  // Opens a web page in the desktop's default handler; the terms page is `termsUrl`.
  std::function<void(const std::string&)> openUrl{};
  std::string termsUrl{};
  // The logo's SVG file; empty: the asset `kLogoAsset` of the program's bundle.
  std::string logoFile{};
};

class IntroPage final : public Gtk::ScrolledWindow {
 public:
  explicit IntroPage(IntroPageServices services);
  ~IntroPage() override;

  Gtk::Button& startButton() { return start_; }
  Gtk::Label& consent() { return consent_; }
  bool showsProgress() const { return start_.get_child() == &progress_; }

 private:
  void buildConsent();
  void buildStart(const std::string& label);
  void showStarted();

  IntroPageServices s_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::DrawingArea logo_;
  Gtk::Label consent_;
  Gtk::Button start_;
  Gtk::Label startLabel_;
  Gtk::ProgressBar progress_;
  int listener_ = -1;
  sigc::connection pulse_;
};

}  // namespace app::features::intro
