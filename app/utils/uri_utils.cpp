#include "app/utils/uri_utils.h"

#include <gio/gio.h>

#include <exception>

namespace app::utils {

namespace {

std::string schemeOf(std::string_view uri) {
  char* scheme = g_uri_parse_scheme(std::string(uri).c_str());
  std::string out = scheme ? scheme : "";
  g_free(scheme);
  return out;
}

}  // namespace

std::expected<bool, std::string> GioUrlLauncher::canLaunch(std::string_view uri) {
  std::string scheme = schemeOf(uri);
  if (scheme.empty()) return false;
  // Files are opened by the handler of their content type, which GIO finds when launching.
  if (scheme == "file") return true;
  GAppInfo* info = g_app_info_get_default_for_uri_scheme(scheme.c_str());
  if (!info) return false;
  g_object_unref(info);
  return true;
}

std::expected<bool, std::string> GioUrlLauncher::launch(std::string_view uri) {
  GError* error = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(std::string(uri).c_str(), nullptr, &error);
  if (error) {
    std::string message = error->message;
    g_error_free(error);
    return std::unexpected(message);
  }
  return ok != FALSE;
}

void UriUtils::log(UriLogLevel level, const std::string& message, std::string_view error) {
  if (log_) log_(level, message, error);
}

bool UriUtils::tryLaunch(std::string_view uri) {
  const std::string shown(uri);
  try {
    log(UriLogLevel::debug, "launching [" + shown + "]");
    auto can = launcher_.canLaunch(uri);
    if (!can) {
      log(UriLogLevel::warning, "error launching [" + shown + "]", can.error());
      return false;
    }
    if (!*can) {
      log(UriLogLevel::warning, "can't launch [" + shown + "]");
      return false;
    }
    auto launched = launcher_.launch(uri);
    if (!launched) {
      log(UriLogLevel::warning, "error launching [" + shown + "]", launched.error());
      return false;
    }
    return *launched;
  } catch (const std::exception& e) {
    log(UriLogLevel::warning, "error launching [" + shown + "]", e.what());
    return false;
  }
}

}  // namespace app::utils
