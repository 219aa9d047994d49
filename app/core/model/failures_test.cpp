#include "app/core/model/failures.h"

#include <gtest/gtest.h>

#include <system_error>

#include "app/core/analytics/analytics_controller.h"
#include "app/core/logger/logger_controller.h"
#include "app/core/notification/user_messages.h"
#include "app/core/testing/test_support.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/http/http_error.h"
#include "toolkit/sql/value.h"

namespace app::core::model {
namespace {

struct Plain : Failure {
  PresentationPair present(const Translations&) const override { return {"Plain", "detail"}; }
};
struct Unexpected : UnexpectedFailure {
  using UnexpectedFailure::UnexpectedFailure;
  PresentationPair present(const Translations&) const override { return {"Own", std::nullopt}; }
};
struct Expected : Failure, ExpectedFailure {
  PresentationPair present(const Translations&) const override { return {"E", std::nullopt}; }
};
struct Measured : Failure, ExpectedMeasuredFailure {
  PresentationPair present(const Translations&) const override { return {"M", std::nullopt}; }
};

template <class F, class... A>
std::exception_ptr thrown(A&&... a) {
  return std::make_exception_ptr(FailureError(std::make_shared<F>(std::forward<A>(a)...)));
}

tk::http::HttpError httpError(tk::http::ErrorKind kind, int status = 0,
                              std::string url = "https://x.example/") {
  tk::http::Request r;
  r.url = url;
  std::optional<tk::http::Response> response;
  if (status) response = tk::http::Response{.status = status};
  return tk::http::HttpError(kind, "it failed", r, response);
}

TEST(ErrorPresenter, RendersFailuresHttpErrorsAndAnythingElse) {
  Translations t;
  ErrorPresenter p(t);
  using K = tk::http::ErrorKind;
  EXPECT_EQ(p.errorToPair(Unexpected()), (PresentationPair{"Own", std::nullopt}));
  EXPECT_EQ(p.errorToPair(Unexpected(std::make_exception_ptr(httpError(K::receiveTimeout)))),
            (PresentationPair{"Connection Timeout", std::nullopt}));
  EXPECT_EQ(p.errorToPair(std::make_exception_ptr(std::logic_error("bad state"))),
            (PresentationPair{"Unexpected Error", "bad state"}));
  EXPECT_EQ(p.errorToPair(std::make_exception_ptr(httpError(K::badResponse, 401))),
            (PresentationPair{"Bad Response", std::nullopt}));
  EXPECT_EQ(p.errorToPair(std::make_exception_ptr(httpError(K::connectionError))),
            (PresentationPair{"Connection Error", "it failed"}));
  EXPECT_EQ(p.errorToPair(std::make_exception_ptr(httpError(K::cancelled))),
            (PresentationPair{"Unexpected Connection Error", "it failed"}));
  EXPECT_EQ(p.presentError(Unexpected(), "Saving"), (PresentationPair{"Saving", "Own"}));
  EXPECT_EQ(p.presentError(Plain(), "Saving"), (PresentationPair{"Saving", "Plain\ndetail"}));
  EXPECT_EQ(p.presentShortError(thrown<Plain>()), "Plain");
}

// Where only a title fits, a damaged database still names its file and what to do.
TEST(ErrorPresenter, ShortTextsKeepTheDamagedDatabasesAdvice) {
  Translations t;
  ErrorPresenter p(t);
  const auto damaged = std::make_exception_ptr(
      tk::sql::DamagedDatabaseError("/data/db.sqlite", "file is not a database", 26));
  const std::string shortText = p.presentShortError(damaged);
  EXPECT_EQ(shortText.rfind("The profile database is damaged\n/data/db.sqlite cannot be read "
                            "(file is not a database).",
                            0),
            0u)
      << shortText;
  EXPECT_NE(shortText.find("move the file elsewhere"), std::string::npos);
  EXPECT_EQ(p.presentShortError(Unexpected(damaged)), shortText);
  EXPECT_EQ(p.presentShortError(std::make_exception_ptr(std::logic_error("bad state"))),
            "Unexpected Error");
  // A file in the way is named with its cause, not hidden behind the title.
  const auto folder = std::make_exception_ptr(
      std::system_error(EISDIR, std::generic_category(), "rename /c/a.tmp /c/a.json"));
  EXPECT_EQ(p.presentShortError(Unexpected(folder)),
            "Unexpected Error\nrename /c/a.tmp /c/a.json: Is a directory");
}

TEST(ErrorPresenter, ExceptionHandlerTurnsThrowsIntoFailures) {
  ErrorMapper mapper = [](std::exception_ptr e, std::optional<std::string>) -> FailurePtr {
    return std::make_shared<Unexpected>(e);
  };
  bool ran = false;
  auto task = exceptionHandler<int>(
      [&]() -> tk::Future<Either<int>> {
        ran = true;
        throw std::runtime_error("boom");
      },
      mapper);
  EXPECT_FALSE(ran);
  auto f = task();
  ASSERT_TRUE(tk::runUntil([&] { return f.isReady(); }));
  ASSERT_FALSE(f.value().has_value());
  EXPECT_NE(dynamic_cast<const Unexpected*>(f.value().error().get()), nullptr);
  auto ok = exceptionHandler<int>([] { return tk::makeValueFuture(Either<int>(7)); }, mapper)();
  ASSERT_TRUE(tk::runUntil([&] { return ok.isReady(); }));
  EXPECT_EQ(ok.value().value(), 7);
}

TEST(CrashReports, FilterKeepsNetworkErrorsAndExpectedFailuresOut) {
  using analytics::canLogEvent;
  using analytics::canSendEvent;
  auto socket = std::make_exception_ptr(std::system_error(ECONNREFUSED, std::system_category()));
  EXPECT_FALSE(canSendEvent(thrown<Unexpected>(socket)));
  EXPECT_TRUE(
      canSendEvent(thrown<Unexpected>(std::make_exception_ptr(std::invalid_argument("format")))));
  EXPECT_FALSE(
      canSendEvent(std::make_exception_ptr(httpError(tk::http::ErrorKind::badResponse, 500))));
  EXPECT_FALSE(canSendEvent(thrown<Expected>()));
  EXPECT_FALSE(canSendEvent(thrown<Measured>()));
  EXPECT_TRUE(canLogEvent(thrown<Measured>()));
  EXPECT_FALSE(canLogEvent(thrown<Expected>()));
  EXPECT_TRUE(canSendEvent(nullptr));

  analytics::ReportEvent event;
  event.user = analytics::ReportUser{"42", "me", "me@example.com", "10.0.0.1"};
  auto sent = analytics::sentryBeforeSend(event);
  ASSERT_TRUE(sent && sent->user);
  EXPECT_EQ(sent->user->ipAddress, "0.0.0.0");
  EXPECT_EQ(sent->user->email, "");
  EXPECT_EQ(sent->user->username, "");
  EXPECT_FALSE(sent->user->id);
  event.thrown = thrown<Measured>();
  EXPECT_FALSE(analytics::sentryBeforeSend(event));
}

TEST(CrashReports, AFailureLoggedAsAValueIsJudgedAsTheSameFailureThrown) {
  struct Case {
    const char* name;
    std::shared_ptr<const Failure> failure;
    bool send;
    bool log;
  };
  const auto socket =
      std::make_exception_ptr(std::system_error(ECONNREFUSED, std::system_category()));
  const Case cases[] = {
      {"plain", std::make_shared<Plain>(), true, true},
      {"unexpected, a program fault",
       std::make_shared<Unexpected>(std::make_exception_ptr(std::invalid_argument("format"))), true,
       true},
      {"unexpected, a socket error", std::make_shared<Unexpected>(socket), false, false},
      {"expected", std::make_shared<Expected>(), false, false},
      {"measured", std::make_shared<Measured>(), false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(analytics::canSendFailure(*c.failure), c.send) << c.name;
    EXPECT_EQ(analytics::canLogFailure(*c.failure), c.log) << c.name;
    const auto thrown = std::make_exception_ptr(FailureError(c.failure));
    EXPECT_EQ(analytics::canSendEvent(thrown), c.send) << c.name << ", thrown";
    EXPECT_EQ(analytics::canLogEvent(thrown), c.log) << c.name << ", thrown";
    analytics::ReportEvent event;
    event.failure = c.failure;
    EXPECT_EQ(analytics::sentryBeforeSend(event).has_value(), c.send) << c.name;
  }
}

class RecordingClient final : public analytics::ReportingClient {
 public:
  void start(const analytics::ReportingOptions& o) override { started.push_back(o.key); }
  void close() override { ++closed; }
  void captureEvent(analytics::ReportEvent e) override { events.push_back(e.message); }
  void addBreadcrumb(analytics::Breadcrumb b) override { crumbs.push_back(b.message); }
  std::vector<std::string> started, events, crumbs;
  int closed = 0;
};

TEST(CrashReports, NothingIsReportedWithoutAKey) {
  testing::TempDataHome home;
  tk::prefs::MemorySecretStore secrets;
  std::FILE* sink = std::tmpfile();
  logger::LoggerController::init(home.path() / "app.log",
                                 std::make_shared<logger::ConsolePrinter>(sink));
  auto store = preferences::loadSharedPreferences(home.path(), secrets);
  store->setBool("enable_analytics", false);
  RecordingClient client;
  analytics::AnalyticsController none(*store, {}, "", &client);
  none.enableAnalytics();
  EXPECT_EQ(none.state(), analytics::AnalyticsController::State::on);
  EXPECT_EQ(store->getBool("enable_analytics"), true);
  EXPECT_TRUE(client.started.empty());
  EXPECT_FALSE(logger::LoggerController::instance()->hasPrinter("analytics"));
  none.disableAnalytics();
  EXPECT_EQ(store->getBool("enable_analytics"), false);

  analytics::AnalyticsController keyed(*store, {}, "key", &client);
  keyed.enableAnalytics();
  EXPECT_EQ(client.started, std::vector<std::string>{"key"});
  logger::Logger::named("x").error("failed", thrown<Measured>());
  logger::Logger::named("x").warning("careful");
  logger::Logger::named("x").debug("quiet");
  // Failures logged as values: an expected one leaves no trace, a measured one a breadcrumb.
  logger::Logger::named("x").warning("refused", std::make_shared<Expected>());
  logger::Logger::named("x").warning("measured", std::make_shared<Measured>());
  auto crumbed = [&](const std::string& m) {
    return std::find(client.crumbs.begin(), client.crumbs.end(), m) != client.crumbs.end();
  };
  EXPECT_EQ(client.events, std::vector<std::string>{"failed"});  // dropped later by beforeSend
  EXPECT_TRUE(crumbed("careful"));
  EXPECT_FALSE(crumbed("quiet"));
  EXPECT_FALSE(crumbed("refused"));
  EXPECT_TRUE(crumbed("measured"));
  keyed.disableAnalytics();
  EXPECT_EQ(client.closed, 1);
  EXPECT_FALSE(logger::LoggerController::instance()->hasPrinter("analytics"));
  std::fclose(sink);
}

TEST(UserMessages, OnlyErrorsReachTheLog) {
  auto logs = testing::recordLogs();
  notification::CustomToast::success("saved").show();
  notification::CustomToast("note").show();
  EXPECT_TRUE(logs->records.empty());
  notification::CustomToast::error("disk full").show();
  notification::CustomAlertDialog::fromErr({"Only title", std::nullopt}).show();
  notification::CustomAlertDialog::fromErr({"Title", "message"}).show();
  notification::InAppNotificationController().showErrorDialog({"T", "m"});
  EXPECT_EQ(logs->texts(),
            (std::vector<std::string>{
                "[E] CustomToast: disk full", "[E] CustomAlertDialog: Only title",
                "[E] CustomAlertDialog: Title: message", "[E] InAppNotificationController: T: m"}));
}

}  // namespace
}  // namespace app::core::model
