#include <gio/gio.h>

#include <memory>

#include "toolkit/plugins/url_launcher/url_launcher.h"
#include "toolkit/uiengine/plugin_registry.h"

namespace tk::plugins {
namespace {

class CheckedUrlLauncher : public UrlLauncher {
 public:
  explicit CheckedUrlLauncher(UriOpener opener) : opener_(std::move(opener)) {}

  bool canLaunch(std::string_view url) override { return checkLaunchableUrl(url).has_value(); }

  void launch(std::string url, std::function<void(Result)> done) override {
    if (auto ok = checkLaunchableUrl(url); !ok) {
      // Report on the main loop like every other outcome, never from inside the call.
      auto* pending = new std::pair<std::function<void(Result)>, Result>(std::move(done), ok);
      g_idle_add(
          [](gpointer data) -> gboolean {
            std::unique_ptr<std::pair<std::function<void(Result)>, Result>> p(
                static_cast<std::pair<std::function<void(Result)>, Result>*>(data));
            p->first(p->second);
            return G_SOURCE_REMOVE;
          },
          pending);
      return;
    }
    opener_(url, std::move(done));
  }

 private:
  UriOpener opener_;
};

}  // namespace

UrlLauncher::Result checkLaunchableUrl(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) {
      return std::unexpected("refusing a URL with blanks or control characters");
    }
  }
  const std::string text(url);
  GError* error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
  if (uri == nullptr) {
    std::string why = error ? error->message : "not a URI";
    g_clear_error(&error);
    return std::unexpected("refusing a malformed URL: " + why);
  }
  std::string scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  const bool hasHost = host != nullptr && *host != '\0';
  g_uri_unref(uri);
  for (char& c : scheme) c = g_ascii_tolower(c);
  if (scheme == "http" || scheme == "https") {
    if (!hasHost) return std::unexpected("refusing a web URL without a host");
    return {};
  }
  if (scheme == "mailto") return {};
  return std::unexpected("refusing to open a URL with the scheme \"" + scheme + "\"");
}

UriOpener gioUriOpener() {
  return [](const std::string& url, std::function<void(UrlLauncher::Result)> done) {
    auto* pending = new std::function<void(UrlLauncher::Result)>(std::move(done));
    g_app_info_launch_default_for_uri_async(
        url.c_str(), nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(UrlLauncher::Result)>> callback(
              static_cast<std::function<void(UrlLauncher::Result)>*>(data));
          GError* error = nullptr;
          if (g_app_info_launch_default_for_uri_finish(result, &error)) {
            (*callback)({});
          } else {
            std::string why = error ? error->message : "unknown error";
            g_clear_error(&error);
            (*callback)(std::unexpected("cannot open the URL: " + why));
          }
        },
        pending);
  };
}

std::shared_ptr<UrlLauncher> makeUrlLauncher(UriOpener opener) {
  return std::make_shared<CheckedUrlLauncher>(std::move(opener));
}

void registerUrlLauncherPlugin(uiengine::PluginRegistrar& registrar) {
  registrar.publish<UrlLauncher>(makeUrlLauncher(gioUriOpener()));
}

}  // namespace tk::plugins
