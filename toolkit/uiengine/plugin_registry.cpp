#include "toolkit/uiengine/plugin_registry.h"

#include <glib.h>

namespace tk::uiengine {

std::unique_ptr<PluginRegistrar> PluginRegistry::registrarForPlugin(std::string_view pluginName) {
  pluginNames_.emplace_back(pluginName);
  return std::make_unique<PluginRegistrar>(*this, view_, std::string(pluginName));
}

void PluginRegistry::publish(std::type_index type, const char* typeName,
                             const std::string& pluginName, std::shared_ptr<void> service) {
  auto [it, inserted] = services_.try_emplace(type, Entry{pluginName, service});
  if (!inserted) {
    g_warning("plug-in [%s] replaces the implementation of [%s] published by [%s]",
              pluginName.c_str(), typeName, it->second.pluginName.c_str());
    it->second = Entry{pluginName, std::move(service)};
  }
}

}  // namespace tk::uiengine
