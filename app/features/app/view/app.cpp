#include "app/features/app/view/app.h"

#include <glibmm/main.h>

#include "app/core/router/route_table.h"
#include "app/core/router/routes.h"
#include "app/features/app/view/screen_pages.h"

namespace app::features::app {
namespace {

using core::router::kRootNavigatorKey;
using core::router::kShellNavigatorKey;

std::string_view layoutName(NavigationLayout layout) {
  switch (layout) {
    case NavigationLayout::drawer:
      return "drawer";
    case NavigationLayout::rail:
      return "rail";
    case NavigationLayout::extendedRail:
      return "extended rail";
  }
  return "";
}

// Whether the page at `index` has a page below it on its own navigator. The shell itself is a page
// of the root navigator, so a root page above the shell can always go back.
bool canGoBack(const std::vector<tk::router::Page>& pages, std::size_t index) {
  const std::string& navigator = pages[index].navigatorKey;
  for (std::size_t below = 0; below < index; ++below) {
    const std::string& other = pages[below].navigatorKey;
    if (other == navigator) return true;
    if (navigator == kRootNavigatorKey && other == kShellNavigatorKey) return true;
  }
  return false;
}

}  // namespace

App::App(AppServices services) : services_(std::move(services)), translations_(*services_.locale) {
  root_.set_name("app-root");
  root_.add(base_);
  base_.show();
  router_ = std::make_unique<core::router::AppRouter>(services_.general->introCompleted,
                                                      *services_.deepLinks);
  routerListener_ = router_->router().changes().addListener([this] { scheduleRender(); });
  localeListener_ = services_.locale->addListener([this](core::localization::AppLocale) {
    // Every page is drawn anew in the new language.
    rebuildAll_ = true;
    scheduleRender();
  });
  if (services_.account.session != nullptr) {
    clientMode_ = std::make_unique<auth::ClientModeWrapper>(services_.account.session->auth());
  }
  keyConnection_ = rootScaffold_.stateKey.signalChanged().connect([this] { layoutChanged(); });
  renderNow();
  root_.show();
}

App::~App() {
  pendingRender_.disconnect();
  keyConnection_.disconnect();
  services_.locale->removeListener(localeListener_);
  router_->router().changes().removeListener(routerListener_);
  if (scaffold_) scaffold_->setBody(nullptr);
  for (auto* layer : layers_) root_.Gtk::Container::remove(*layer);
  if (baseChild_ != nullptr) base_.remove(*baseChild_);
  pages_.clear();
  scaffold_.reset();
}

void App::scheduleRender() {
  if (pendingRender_.connected()) return;
  pendingRender_ = Glib::signal_idle().connect([this] {
    render();
    return false;
  });
}

void App::renderNow() {
  pendingRender_.disconnect();
  render();
}

std::optional<std::string> App::versionLabel() const {
  if (!services_.appInfo) return std::nullopt;
  const std::string version = services_.appInfo->presentVersion();
  if (version.empty()) return std::nullopt;
  return translations_.get().about().version() + " " + version;
}

void App::layoutChanged() {
  if (!scaffold_) {
    loggedLayout_.reset();
    return;
  }
  const NavigationLayout layout = scaffold_->layout();
  if (loggedLayout_ == layout) return;
  loggedLayout_ = layout;
  loggy().debug("navigation layout [" + std::string(layoutName(layout)) + "]");
}

void App::render() {
  const auto& t = translations_.get();
  tk::router::Router& router = router_->router();
  const std::vector<tk::router::Page> pages = router.pages();

  // Take everything down; the pages themselves stay alive in `pages_`.
  if (scaffold_) scaffold_->setBody(nullptr);
  for (auto* layer : layers_) root_.Gtk::Container::remove(*layer);
  layers_.clear();
  if (baseChild_ != nullptr) base_.remove(*baseChild_);
  baseChild_ = nullptr;
  if (rebuildAll_) {
    rebuildAll_ = false;
    pages_.clear();
    scaffold_.reset();
  }

  PageServices services;
  services.profiles = services_.profiles;
  services.home = services_.home;
  services.logs = services_.logs;
  services.about = services_.about;
  services.intro = services_.intro;
  services.account = services_.account;
  services.options = services_.options;
  services.settings = services_.settings;
  services.settings.translations = &translations_;
  services.appUpdate = services_.appUpdate;
  services.proxies = services_.proxies;
  std::map<std::string, std::unique_ptr<Gtk::Widget>> next;
  Gtk::Widget* shellPage = nullptr;
  std::vector<Gtk::Widget*> rootPages;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const tk::router::Page& page = pages[i];
    const bool back = canGoBack(pages, i);
    const std::string key = std::to_string(page.stackIndex) + "|" +
                            (page.route ? page.route->name : std::string("error")) + "|" +
                            page.state->location + (back ? "|back" : "");
    std::unique_ptr<Gtk::Widget> widget;
    if (auto it = pages_.find(key); it != pages_.end()) {
      widget = std::move(it->second);
    } else {
      core::navigation::PageContext context{&router, &rootScaffold_.stateKey, back};
      widget = buildPage(page, context, t, services);
    }
    if (page.navigatorKey == kShellNavigatorKey) {
      shellPage = widget.get();
    } else {
      rootPages.push_back(widget.get());
    }
    next[key] = std::move(widget);
  }

  if (shellPage != nullptr) {
    if (!scaffold_) {
      scaffold_ = std::make_unique<AdaptiveRootScaffold>(&rootScaffold_.stateKey);
      scaffold_->setDestinations(shellDestinations(t));
      scaffold_->setDrawerDestinationRange({0, std::nullopt});
      scaffold_->setOnSelectedIndexChange([this](std::size_t index) {
        if (scaffold_) scaffold_->closeDrawer();
        core::router::switchTab(index, router_->router());
      });
    }
    scaffold_->setVersionLabel(versionLabel());
    scaffold_->setSelectedIndex(core::router::getCurrentIndex(router));
    scaffold_->setBody(shellPage);
    baseChild_ = scaffold_.get();
  } else {
    scaffold_.reset();
    if (!rootPages.empty()) {
      baseChild_ = rootPages.front();
      rootPages.erase(rootPages.begin());
    }
  }
  // Unused pages go now that nothing holds them.
  pages_ = std::move(next);

  if (baseChild_ != nullptr) {
    base_.pack_start(*baseChild_, Gtk::PACK_EXPAND_WIDGET);
    baseChild_->show();
  }
  for (auto* layer : rootPages) {
    root_.add_overlay(*layer);
    layer->show();
    layers_.push_back(layer);
  }
}

}  // namespace app::features::app
