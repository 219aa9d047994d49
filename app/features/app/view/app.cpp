/*
 * Turns the router's stack of pages into widgets: one base, either the navigation shell around a
 * page or a page alone, with the remaining layers overlaid on it. Router and locale changes queue
 * a render, which detaches everything, reuses the page widgets whose keys are still in the stack,
 * builds the others and reassembles the view. Picks in the shell go to the router, and the
 * selected tab is read back from it on each render that shows the shell. Pages are owned by
 * pages_, while the containers hold them only between renders.
 */
#include "app/features/app/view/app.h"

#include <glibmm/main.h>

#include "app/core/router/route_table.h"
#include "app/core/router/routes.h"
#include "app/features/app/model/page_stack.h"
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

}  // namespace

// The locale, general preferences and deep links are dereferenced here and must not be null; the
// account session may be. The first render runs directly, so the root widget has its content when
// the constructor returns.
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

// Callbacks are cut first, so none can reach a half-destroyed view. Then the pages are detached
// from shell, overlay and base before their owner pages_ lets them go.
App::~App() {
  pendingRender_.disconnect();
  keyConnection_.disconnect();
  services_.locale->removeListener(localeListener_);
  router_->router().changes().removeListener(routerListener_);
  if (scaffold_) scaffold_->setBody(nullptr);
  // The call is qualified because Gtk::Bin has a remove() without arguments that hides the
  // container's.
  for (auto* layer : layers_) root_.Gtk::Container::remove(*layer);
  if (baseChild_ != nullptr) base_.remove(*baseChild_);
  pages_.clear();
  scaffold_.reset();
}

// Several changes before the idle callback runs share one render. Returning false ends the
// connection, which lets a later change queue again.
void App::scheduleRender() {
  if (pendingRender_.connected()) return;
  pendingRender_ = Glib::signal_idle().connect([this] {
    render();
    return false;
  });
}

void App::renderNow() {
  // Drops a queued render, which would only repeat this one.
  pendingRender_.disconnect();
  render();
}

std::optional<std::string> App::versionLabel() const {
  if (!services_.appInfo) return std::nullopt;
  const std::string version = services_.appInfo->presentVersion();
  if (version.empty()) return std::nullopt;
  return translations_.get().about().version() + " " + version;
}

// The key also signals when the drawer opens or closes, so the layout is compared with the last
// one logged. A signal that arrives without a shell clears that memory, and the next shell's
// layout is logged afresh.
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

PageServices App::pageServices() {
  // Copies just the PageServices base of AppServices. The translations pointer leads into this
  // object, so pages must not outlive the view.
  PageServices services = services_;  // the screens' part of the app's services
  services.settings.translations = &translations_;
  return services;
}

void App::showShell(Gtk::Widget& page, const core::localization::Translations& t) {
  if (!scaffold_) {
    scaffold_ = std::make_unique<AdaptiveRootScaffold>(&rootScaffold_.stateKey);
    // Labels are set only when the shell is made; a locale change reaches them because render then
    // discards the shell.
    scaffold_->setDestinations(shellDestinations(t));
    scaffold_->setDrawerDestinationRange({0, std::nullopt});
    scaffold_->setOnSelectedIndexChange([this](std::size_t index) {
      if (scaffold_) scaffold_->closeDrawer();
      core::router::switchTab(index, router_->router());
    });
  }
  scaffold_->setVersionLabel(versionLabel());
  // Read from the router on each call, so the highlight also follows navigation that did not start
  // in the shell.
  scaffold_->setSelectedIndex(core::router::getCurrentIndex(router_->router()));
  scaffold_->setBody(&page);
  baseChild_ = scaffold_.get();
}

void App::render() {
  const auto& t = translations_.get();
  tk::router::Router& router = router_->router();
  const std::vector<tk::router::Page> pages = router.pages();

  // Take everything down; the pages themselves stay alive in `pages_`.
  if (scaffold_) scaffold_->setBody(nullptr);
  for (auto* layer : layers_) root_.Gtk::Container::remove(*layer);
  layers_.clear();
  // The base child may be the shell or a page, and is detached before either can be destroyed
  // below.
  if (baseChild_ != nullptr) base_.remove(*baseChild_);
  baseChild_ = nullptr;
  if (rebuildAll_) {
    rebuildAll_ = false;
    pages_.clear();
    scaffold_.reset();
  }

  const PageServices services = pageServices();
  const PageStack stack = pageStack(pages);
  std::map<std::string, std::unique_ptr<Gtk::Widget>> next;
  std::vector<Gtk::Widget*> widgets;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const PageSlot& slot = stack.slots[i];
    std::unique_ptr<Gtk::Widget> widget;
    // A page whose key is still in the stack keeps its widget, and with it any state the widget
    // holds. Keys must differ within a stack, because a match moves the widget out of pages_.
    if (auto it = pages_.find(slot.key); it != pages_.end()) {
      widget = std::move(it->second);
    } else {
      core::navigation::PageContext context{&router, &rootScaffold_.stateKey, slot.canGoBack};
      widget = buildPage(pages[i], context, t, services);
    }
    widgets.push_back(widget.get());
    next[slot.key] = std::move(widget);
  }

  if (stack.shellPage) {
    showShell(*widgets[*stack.shellPage], t);
  } else {
    // Without a shell page the shell is destroyed, and showShell makes a new one when it is next
    // needed.
    scaffold_.reset();
    if (stack.basePage) baseChild_ = widgets[*stack.basePage];
  }
  // Unused pages go now that nothing holds them.
  pages_ = std::move(next);

  if (baseChild_ != nullptr) {
    base_.pack_start(*baseChild_, Gtk::PACK_EXPAND_WIDGET);
    baseChild_->show();
  }
  // Later overlays lie on top, so the order of stack.layers is the stacking order. layers_
  // remembers them for the next takedown.
  for (std::size_t index : stack.layers) {
    Gtk::Widget* layer = widgets[index];
    root_.add_overlay(*layer);
    layer->show();
    layers_.push_back(layer);
  }
}

}  // namespace app::features::app
