// The crash-report switch and the filter of what may be reported. Reporting needs both the user's
// switch (the preference "enable_analytics", true when unset) and a reporting key fixed at build
// time: without a key no reporting client is ever started and nothing is sent. The client itself
// is a seam (`ReportingClient`); this build carries none, so a key without a client is logged
// and reporting stays off. Main loop thread only.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/core/app_info/app_info.h"
#include "app/core/logger/logger.h"
#include "app/core/preferences/shared_preferences.h"

namespace app::core::analytics {

struct ReportUser {
  std::optional<std::string> id;
  std::string username;
  std::string email;
  std::string ipAddress;
};

struct ReportEvent {
  std::exception_ptr thrown;
  logger::LoggedFailure failure;  // a failure value logged in place of a thrown error
  std::chrono::system_clock::time_point timestamp;
  std::string logger;
  std::string level;
  std::string message;
  std::map<std::string, std::string> extra;
  std::optional<ReportUser> user;
};

struct Breadcrumb {
  std::string message;
  std::string category = "log";
  std::string type = "debug";
  std::chrono::system_clock::time_point timestamp;
  std::string level;
  std::vector<std::pair<std::string, std::string>> data;
};

struct ReportingOptions {
  std::string key;
  std::string environment;
  std::string distribution;
  std::string serverName;  // empty: the machine's name is not sent
  bool attachThreads = true;
  double tracesSampleRate = 0.2;
  std::function<std::optional<ReportEvent>(ReportEvent)> beforeSend;
};

// The reporting service's client.
class ReportingClient {
 public:
  virtual ~ReportingClient() = default;
  virtual void start(const ReportingOptions& options) = 0;
  virtual void close() = 0;
  virtual void captureEvent(ReportEvent event) = 0;
  virtual void addBreadcrumb(Breadcrumb breadcrumb) = 0;
};

// What may reach the reporting service: not the network's or the platform's trouble, and no
// failure marked expected or measured (an unexpected failure by what caused it); a measured one
// may still be recorded as a breadcrumb. Failures are judged as values; a thrown error is judged
// by the failure it carries, if any.
bool canSendEvent(const std::exception_ptr& error);
bool canLogEvent(const std::exception_ptr& error);
bool canSendFailure(const model::Failure& failure);
bool canLogFailure(const model::Failure& failure);
// Drops events that must not be sent; blanks the user of the others.
std::optional<ReportEvent> sentryBeforeSend(ReportEvent event);
// "debug", "info", "warning", "error"; nothing for off.
std::optional<std::string> reportLevel(logger::LogLevel level);

// Turns log records into breadcrumbs (info and above) and events (error) for the client.
class SentryLoggyIntegration final : public logger::LogPrinter {
 public:
  explicit SentryLoggyIntegration(ReportingClient& client) : client_(client) {}
  void onLog(const logger::LogRecord& record) override;

 private:
  ReportingClient& client_;
};

class AnalyticsController final : public logger::AppLogger {
 public:
  enum class State { loading, off, on };
  // `client` may be null (no reporting client in this build); `key` is the trimmed build key.
  AnalyticsController(preferences::Store& store, app_info::AppInfoEntity info, std::string key,
                      ReportingClient* client);

  State state() const { return state_; }
  void enableAnalytics();
  void disableAnalytics();

 private:
  preferences::Store& store_;
  app_info::AppInfoEntity info_;
  std::string key_;
  ReportingClient* client_;
  State state_;
  bool clientStarted_ = false;
};

}  // namespace app::core::analytics
