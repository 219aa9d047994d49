// Opening a URI in the desktop's default handler for its scheme, logging what happens. Never
// fails: any problem is logged and answered as false.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace app::utils {

// The desktop's way of opening URIs; a test fake stands in for it.
class UrlLauncher {
 public:
  virtual ~UrlLauncher() = default;
  // Whether some application handles the URI's scheme.
  virtual std::expected<bool, std::string> canLaunch(std::string_view uri) = 0;
  // Opens the URI in an external application; the platform's success flag, or an error.
  virtual std::expected<bool, std::string> launch(std::string_view uri) = 0;
};

// The default handlers of the desktop, through GIO.
class GioUrlLauncher final : public UrlLauncher {
 public:
  std::expected<bool, std::string> canLaunch(std::string_view uri) override;
  std::expected<bool, std::string> launch(std::string_view uri) override;
};

enum class UriLogLevel { debug, warning };
// Receives the records of the logger "UriUtils": level, message and, for failures, the error.
using UriLog = std::function<void(UriLogLevel, std::string_view message, std::string_view error)>;

class UriUtils {
 public:
  UriUtils(UrlLauncher& launcher, UriLog log) : launcher_(launcher), log_(std::move(log)) {}

  // Opens `uri` when the platform can; answers whether it was opened.
  bool tryLaunch(std::string_view uri);
  // On the desktop the same as `tryLaunch` (used to open log files).
  bool tryShareOrLaunchFile(std::string_view uri) { return tryLaunch(uri); }

 private:
  void log(UriLogLevel level, const std::string& message, std::string_view error = {});

  UrlLauncher& launcher_;
  UriLog log_;
};

}  // namespace app::utils
