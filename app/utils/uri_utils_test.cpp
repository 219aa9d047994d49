#include "app/utils/uri_utils.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace app::utils {
namespace {

class FakeLauncher : public UrlLauncher {
 public:
  std::expected<bool, std::string> canLaunch(std::string_view) override {
    if (throws) throw std::runtime_error("platform fault");
    return can;
  }
  std::expected<bool, std::string> launch(std::string_view uri) override {
    launched.emplace_back(uri);
    return result;
  }
  std::expected<bool, std::string> can = true;
  std::expected<bool, std::string> result = true;
  bool throws = false;
  std::vector<std::string> launched;
};

struct Record {
  UriLogLevel level;
  std::string message;
  std::string error;
  bool operator==(const Record&) const = default;
};

TEST(UriUtils, TryLaunch) {
  struct Case {
    std::expected<bool, std::string> can;
    std::expected<bool, std::string> result;
    bool throws;
    bool want;
    std::vector<Record> log;
  };
  const std::string u = "https://example.com/terms";
  const Record start{UriLogLevel::debug, "launching [" + u + "]", ""};
  const Case cases[] = {
      {true, true, false, true, {start}},
      {true, false, false, false, {start}},
      {false, true, false, false, {start, {UriLogLevel::warning, "can't launch [" + u + "]", ""}}},
      {true,
       std::unexpected("no display"),
       false,
       false,
       {start, {UriLogLevel::warning, "error launching [" + u + "]", "no display"}}},
      {true,
       true,
       true,
       false,
       {start, {UriLogLevel::warning, "error launching [" + u + "]", "platform fault"}}},
  };
  for (const Case& c : cases) {
    FakeLauncher launcher;
    launcher.can = c.can;
    launcher.result = c.result;
    launcher.throws = c.throws;
    std::vector<Record> log;
    UriUtils utils(launcher, [&](UriLogLevel l, std::string_view m, std::string_view e) {
      log.push_back({l, std::string(m), std::string(e)});
    });
    EXPECT_EQ(utils.tryLaunch(u), c.want);
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(launcher.launched.size(), c.can.value_or(false) && !c.throws ? 1u : 0u);
  }
}

}  // namespace
}  // namespace app::utils
