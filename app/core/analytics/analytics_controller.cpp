#include "app/core/analytics/analytics_controller.h"

#include "app/core/logger/logger_controller.h"
#include "app/core/model/failures.h"

namespace app::core::analytics {
namespace {

constexpr char kSwitchKey[] = "enable_analytics";

bool isMarked(const model::Failure* f) {
  return f && (dynamic_cast<const model::ExpectedFailure*>(f) ||
               dynamic_cast<const model::ExpectedMeasuredFailure*>(f));
}

}  // namespace

bool canSendFailure(const model::Failure& failure) {
  if (auto* u = dynamic_cast<const model::UnexpectedFailure*>(&failure)) {
    return canSendEvent(u->error());
  }
  return !isMarked(&failure);
}

bool canLogFailure(const model::Failure& failure) {
  return dynamic_cast<const model::ExpectedMeasuredFailure*>(&failure) != nullptr ||
         canSendFailure(failure);
}

bool canSendEvent(const std::exception_ptr& error) {
  if (!error) return true;
  if (auto* f = model::failureOf(error)) return canSendFailure(*f);
  return !model::isNetworkTrouble(error);
}

bool canLogEvent(const std::exception_ptr& error) {
  if (auto* f = model::failureOf(error)) return canLogFailure(*f);
  return canSendEvent(error);
}

std::optional<ReportEvent> sentryBeforeSend(ReportEvent event) {
  if (!canSendEvent(event.thrown)) return std::nullopt;
  if (event.failure && !canSendFailure(*event.failure)) return std::nullopt;
  event.user = ReportUser{std::nullopt, "", "", "0.0.0.0"};
  return event;
}

std::optional<std::string> reportLevel(logger::LogLevel level) {
  using logger::LogLevel;
  switch (level) {
    case LogLevel::all:
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::warning:
      return "warning";
    case LogLevel::error:
      return "error";
    case LogLevel::off:
      return std::nullopt;
  }
  return std::nullopt;
}

void SentryLoggyIntegration::onLog(const logger::LogRecord& record) {
  using logger::LogLevel;
  if (!canLogEvent(record.error) || record.level == LogLevel::off) return;
  if (record.failure && !canLogFailure(*record.failure)) return;
  const int p = logger::levelPriority(record.level);
  if (p >= logger::levelPriority(LogLevel::error)) {
    ReportEvent e;
    e.thrown = record.error;
    e.failure = record.failure;
    e.timestamp = record.time;
    e.logger = record.loggerName;
    e.level = reportLevel(record.level).value_or("error");
    e.message = record.message;
    e.extra["LogRecord.sequenceNumber"] = std::to_string(record.sequenceNumber);
    client_.captureEvent(std::move(e));
  }
  if (p >= logger::levelPriority(LogLevel::info)) {
    Breadcrumb b;
    b.message = record.message;
    b.timestamp = record.time;
    b.level = reportLevel(record.level).value_or("info");
    if (record.errorText) b.data.emplace_back("LogRecord.error", *record.errorText);
    if (record.stackTrace) b.data.emplace_back("LogRecord.stackTrace", *record.stackTrace);
    b.data.emplace_back("LogRecord.loggerName", record.loggerName);
    b.data.emplace_back("LogRecord.sequenceNumber", std::to_string(record.sequenceNumber));
    client_.addBreadcrumb(std::move(b));
  }
}

AnalyticsController::AnalyticsController(preferences::Store& store, app_info::AppInfoEntity info,
                                         std::string key, ReportingClient* client)
    : store_(store), info_(std::move(info)), key_(std::move(key)), client_(client) {
  bool on = true;
  try {
    on = store_.getBool(kSwitchKey).value_or(true);
  } catch (const std::exception&) {
  }
  state_ = on ? State::on : State::off;
}

void AnalyticsController::enableAnalytics() {
  if (state_ == State::loading) return;
  loggy().debug("enabling analytics");
  const State before = state_;
  state_ = State::loading;
  if (before != State::on && !store_.setBool(kSwitchKey, true)) {
    // A failed write leaves the switch as it was, so a later toggle can try again.
    state_ = before;
    throw std::runtime_error("cannot store the crash-report switch");
  }
  if (!key_.empty() && client_) {
    auto* hub = logger::LoggerController::instance();
    if (hub) hub->addPrinter("analytics", std::make_shared<SentryLoggyIntegration>(*client_));
    ReportingOptions o;
    o.key = key_;
    o.environment = app_info::environmentName(info_.environment);
    o.distribution = app_info::releaseName(info_.release);
    o.beforeSend = sentryBeforeSend;
    client_->start(o);
    clientStarted_ = true;
  } else if (!key_.empty()) {
    loggy().warning("a crash-report key is set but this build has no reporting client");
  } else {
    loggy().debug("sentry analytics disabled");
  }
  state_ = State::on;
}

void AnalyticsController::disableAnalytics() {
  if (state_ == State::loading) return;
  loggy().debug("disabling analytics");
  const State before = state_;
  state_ = State::loading;
  if (!store_.setBool(kSwitchKey, false)) {
    state_ = before;
    throw std::runtime_error("cannot store the crash-report switch");
  }
  if (client_ && clientStarted_) client_->close();
  clientStarted_ = false;
  if (auto* hub = logger::LoggerController::instance()) hub->removePrinter("analytics");
  state_ = State::off;
}

}  // namespace app::core::analytics
