// The engine's view: the GTK widget inside the main window that the app draws into, and the
// registry of the native plug-ins. Creating a view schedules the app's start on the main loop, so
// everything the creator does in the same turn (registering plug-ins, hiding the window) is done
// before the app's entry point runs.
//
// A view is a managed widget: the container it is added to owns and destroys it. If the app cannot
// be started, the failure is logged, the view shows the reason and its window is presented, so the
// user sees why and can close it (which ends the program).
#pragma once

#include <gtkmm/eventbox.h>

#include <memory>
#include <string>

#include "toolkit/uiengine/app_entry.h"
#include "toolkit/uiengine/plugin_registry.h"
#include "toolkit/uiengine/project.h"

namespace tk::uiengine {

class View : public Gtk::EventBox, public AppHost {
 public:
  enum class State { kStarting, kRunning, kFailed };

  // Creates a managed view for the project; the view keeps its own reference to it.
  static View* create(std::shared_ptr<const Project> project);

  ~View() override;

  GtkWidget* widget() { return GTK_WIDGET(gobj()); }

  // The registry plug-ins register with (the same as `registry()`).
  PluginRegistry& plugins() { return registry_; }

  // Replaces what the view shows by `content` (the app's root widget).
  void setContent(Gtk::Widget& content);

  // The project, for holders that may outlive the view.
  const std::shared_ptr<const Project>& sharedProject() const { return project_; }

  State state() const { return state_; }
  // Why the app could not be started (empty unless the state is kFailed).
  const std::string& failure() const { return failure_; }

  // AppHost
  View& view() override { return *this; }
  PluginRegistry& registry() override { return registry_; }
  const Project& project() const override { return *project_; }
  const std::vector<std::string>& entryArguments() const override {
    return project_->entryArguments();
  }

 protected:
  // Tab moves the focus into the content, never onto the view (which holds it only at start).
  bool on_focus(Gtk::DirectionType direction) override;

 private:
  explicit View(std::shared_ptr<const Project> project);
  void startApp();
  void fail(std::string message);

  std::shared_ptr<const Project> project_;
  PluginRegistry registry_;
  State state_ = State::kStarting;
  std::string failure_;
  guint startSource_ = 0;
};

}  // namespace tk::uiengine
