// The plug-in registry of a view: native plug-ins receive a registrar under their registration
// name and publish the interfaces they implement; the app then looks those interfaces up by type.
// Registration order is kept. Main thread only; the registry lives as long as its view.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace tk::uiengine {

class View;
class PluginRegistry;

// What one plug-in registers through. Valid while the view exists; the caller releases it once the
// plug-in's registration function has returned.
class PluginRegistrar {
 public:
  PluginRegistrar(PluginRegistry& registry, View* view, std::string pluginName)
      : registry_(registry), view_(view), pluginName_(std::move(pluginName)) {}

  const std::string& pluginName() const { return pluginName_; }

  // The view that hosts the app (its toplevel is the main window); nullptr for a registry that
  // has no view (tests of plug-in logic).
  View* view() const { return view_; }

  // Publishes `service` as the implementation of interface T. A later publication of the same
  // interface replaces the earlier one (and is logged).
  template <class T>
  void publish(std::shared_ptr<T> service);

 private:
  PluginRegistry& registry_;
  View* view_;
  std::string pluginName_;
};

class PluginRegistry {
 public:
  explicit PluginRegistry(View* view = nullptr) : view_(view) {}
  PluginRegistry(const PluginRegistry&) = delete;
  PluginRegistry& operator=(const PluginRegistry&) = delete;

  // A registrar for the plug-in of that registration name; the name is recorded in order.
  std::unique_ptr<PluginRegistrar> registrarForPlugin(std::string_view pluginName);

  // The registration names in the order their registrars were handed out.
  const std::vector<std::string>& pluginNames() const { return pluginNames_; }

  // The published implementation of interface T, or nullptr when no plug-in published one.
  template <class T>
  std::shared_ptr<T> find() const {
    auto it = services_.find(std::type_index(typeid(T)));
    if (it == services_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second.service);
  }

  // The registration name of the plug-in that published interface T, or empty.
  template <class T>
  std::string publisherOf() const {
    auto it = services_.find(std::type_index(typeid(T)));
    return it == services_.end() ? std::string() : it->second.pluginName;
  }

 private:
  friend class PluginRegistrar;
  struct Entry {
    std::string pluginName;
    std::shared_ptr<void> service;
  };
  void publish(std::type_index type, const char* typeName, const std::string& pluginName,
               std::shared_ptr<void> service);

  View* view_;
  std::vector<std::string> pluginNames_;
  std::map<std::type_index, Entry> services_;
};

template <class T>
void PluginRegistrar::publish(std::shared_ptr<T> service) {
  registry_.publish(std::type_index(typeid(T)), typeid(T).name(), pluginName_,
                    std::static_pointer_cast<void>(std::move(service)));
}

}  // namespace tk::uiengine
