// Opening a URL in the desktop's default handler (browser, mail program). Only http, https and
// mailto URLs are opened: anything else (file:, custom schemes that start programs) is refused
// before the desktop sees it. Published by the URL-opening plug-in.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tk::uiengine {
class PluginRegistrar;
}

namespace tk::plugins {

inline constexpr char kUrlLauncherPluginName[] = "url_launcher";

class UrlLauncher {
 public:
  using Result = std::expected<void, std::string>;
  virtual ~UrlLauncher() = default;
  // Whether `url` would be handed to the desktop (it passes the allow-list).
  virtual bool canLaunch(std::string_view url) = 0;
  // Opens `url`; `done` runs later on the main loop with nothing or the reason it failed.
  virtual void launch(std::string url, std::function<void(Result)> done) = 0;
};

// Checks `url` against the allow-list: a well-formed absolute URI whose scheme is http, https
// (both with a host) or mailto, in any case, without control characters or blanks.
UrlLauncher::Result checkLaunchableUrl(std::string_view url);

// The desktop side of opening: hands a checked URL to the default handler.
using UriOpener =
    std::function<void(const std::string& url, std::function<void(UrlLauncher::Result)>)>;

// The opener that asks GIO (g_app_info_launch_default_for_uri_async).
UriOpener gioUriOpener();

// A launcher that checks URLs and gives those that pass to `opener`.
std::shared_ptr<UrlLauncher> makeUrlLauncher(UriOpener opener);

// Publishes the GIO launcher.
void registerUrlLauncherPlugin(uiengine::PluginRegistrar& registrar);

}  // namespace tk::plugins
