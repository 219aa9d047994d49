#include "app/startup/desktop_services.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtkmm/window.h>
#include <signal.h>

#include <cstdlib>
#include <stdexcept>

#include "app/core/notification/message_layer.h"
#include "app/features/system_tray/view/tray_wrapper.h"
#include "app/features/window/view/window_wrapper.h"
#include "toolkit/uiengine/plugin_registry.h"
#include "toolkit/uiengine/view.h"

namespace app::startup {
namespace {

// Ends the runner's application; without one (a bare GTK program) the process itself.
class ApplicationExit final : public features::window::AppExit {
 public:
  void exit() override {
    if (GApplication* app = g_application_get_default()) {
      g_application_quit(app);
      return;
    }
    std::exit(0);
  }
};

}  // namespace

DesktopServices::DesktopServices(tk::uiengine::AppHost& host, core::preferences::Store& store,
                                 core::localization::LocalePreferences& locale,
                                 const core::app_info::AppInfoEntity& appInfo, DesktopSeams seams)
    : host_(host),
      locale_(locale),
      seams_(seams),
      windowManager_(host.registry().find<tk::plugins::WindowManager>()),
      tray_(host.registry().find<tk::plugins::Tray>()),
      desktop_(host.registry().find<tk::plugins::DesktopIntegration>()),
      general_(store),
      translations_(locale),
      messages_(seams.clock != nullptr ? *seams.clock : tk::Clock::system()),
      exit_(std::make_unique<ApplicationExit>()) {
  if (!windowManager_) throw std::runtime_error("no window manager plug-in is registered");

  features::window::WindowNotifierPorts ports;
  ports.window = windowManager_.get();
  ports.tray = tray_.get();
  ports.account = seams_.account;
  ports.connection = seams_.quitConnection;
  ports.exit = exit_.get();
  window_ = std::make_unique<features::window::WindowNotifier>(ports);

  features::window::TranslationsSource texts{
      [this]() -> const core::localization::Translations& { return translations_.get(); },
      &locale_};
  dialog_ = std::make_unique<features::window::GtkClosingDialogPresenter>(
      [this]() -> Gtk::Window* { return dynamic_cast<Gtk::Window*>(host_.view().get_toplevel()); },
      *window_, general_.actionAtClose, texts);

  if (tray_) {
    features::system_tray::SystemTrayPorts trayPorts;
    trayPorts.tray = tray_.get();
    trayPorts.window = window_.get();
    trayPorts.connection = seams_.trayConnection;
    trayPorts.serviceMode = seams_.serviceMode;
    trayPorts.translations = [this]() -> const core::localization::Translations& {
      return translations_.get();
    };
    auto desktop = desktop_;
    trayPorts.darkAppearance = [desktop] {
      return desktop && desktop->brightness() == tk::plugins::Brightness::kDark;
    };
    trayService_ =
        std::make_unique<features::system_tray::SystemTrayNotifier>(std::move(trayPorts));
  }

  const int stopSignals[] = {SIGTERM, SIGINT};
  for (int k = 0; k < 2; ++k)
    stopSources_[k] = g_unix_signal_add(stopSignals[k], onStopRequest, this);

  launchAtLogin_ = std::make_unique<features::auto_start::XdgAutostartEntry>();
  autoStart_ = std::make_unique<features::auto_start::AutoStartNotifier>(
      *launchAtLogin_, appInfo.name, features::auto_start::runningProgram());
}

DesktopServices::~DesktopServices() {
  for (unsigned source : stopSources_) {
    if (source != 0) g_source_remove(source);
  }
  if (localeListener_ >= 0) locale_.removeListener(localeListener_);
  if (seams_.trayConnection && connectionListener_ >= 0) {
    seams_.trayConnection->removeListener(connectionListener_);
  }
  if (seams_.serviceMode && serviceModeListener_ >= 0) {
    seams_.serviceMode->removeListener(serviceModeListener_);
  }
}

int DesktopServices::onStopRequest(void* data) {
  auto* self = static_cast<DesktopServices*>(data);
  if (!self->quitting_) {
    self->quitting_ = true;
    self->window_->quit().catchError([self](std::exception_ptr e) {
      self->window_->loggy().warning("quit on a stop request failed", e);
    });
  }
  return G_SOURCE_CONTINUE;
}

tk::Future<void> DesktopServices::buildTray() {
  if (!trayService_) {
    return tk::makeErrorFuture<void>(
        std::make_exception_ptr(std::runtime_error("no tray plug-in is registered")));
  }
  // From the first build on, the tray follows the language, the connection and the mode.
  if (localeListener_ < 0) {
    localeListener_ = locale_.addListener([this](core::localization::AppLocale) { rebuildTray(); });
    if (seams_.trayConnection) {
      connectionListener_ = seams_.trayConnection->addListener([this] { rebuildTray(); });
    }
    if (seams_.serviceMode) {
      serviceModeListener_ = seams_.serviceMode->addListener([this] { rebuildTray(); });
    }
  }
  return trayService_->build();
}

void DesktopServices::rebuildTray() {
  // The language listener may run before the shared translations follow the new locale; build
  // from the main loop, once every listener has seen the change.
  tk::post([this] {
    trayService_->build().catchError(
        [this](std::exception_ptr e) { trayService_->loggy().warning("tray rebuild failed", e); });
  });
}

Gtk::Widget& DesktopServices::wrap(Gtk::Widget& rootView, RootViewHooks hooks) {
  features::shortcut::ClipboardReader clipboard;
  if (desktop_) {
    auto desktop = desktop_;
    clipboard = [desktop](std::function<void(std::optional<std::string>)> done) {
      desktop->readClipboardText(std::move(done));
    };
  }
  auto* messages = Gtk::make_managed<core::notification::MessageLayer>(
      messages_, rootView, [this](core::notification::AlertType kind) {
        const auto& words = translations_.get().general().messageKind();
        switch (kind) {
          case core::notification::AlertType::error:
            return words.error();
          case core::notification::AlertType::success:
            return words.success();
          case core::notification::AlertType::info:
            break;
        }
        return words.info();
      });
  messages->show();
  Gtk::Widget* inner = Gtk::make_managed<features::shortcut::ShortcutWrapper>(
      features::shortcut::ShortcutActions(*window_, hooks.profileLinks, std::move(clipboard)),
      *messages);
  if (tray_) inner = Gtk::make_managed<features::system_tray::TrayWrapper>(tray_, *window_, *inner);
  auto handler = std::make_unique<features::window::CloseRequestHandler>(
      *window_, general_.actionAtClose, *dialog_, std::move(hooks.shellMounted));
  auto* outer = Gtk::make_managed<features::window::WindowWrapper>(windowManager_,
                                                                   std::move(handler), *inner);
  outer->show_all();
  return *outer;
}

}  // namespace app::startup
