/*
 * Runs the selector against a fixed time zone, a recording region store and a local HTTP server
 * that plays the geo-IP service. Each rig holds one complete set of these, and a test sets the
 * server's reply or the store's refusal before it runs the selector. The results are then read
 * from the recorded calls, the locale, the request list and the logs. The last test feeds the zone
 * table parser directly.
 */
#include "app/features/intro/notifier/auto_region_selector.h"

#include <gtest/gtest.h>

#include "base/testing/test_http_server.h"
#include "app/core/testing/test_support.h"
#include "toolkit/async/main_loop.h"

namespace app::features::intro {
namespace {

using namespace std::chrono_literals;
using ::base::testing::TestHttpServer;
using ::base::testing::TestReply;
using core::localization::AppLocale;
using utils::Region;

class FixedTimeZone final : public tk::plugins::TimeZoneSource {
 public:
  explicit FixedTimeZone(std::string zone) : zone_(std::move(zone)) {}
  std::string localTimeZone() override { return zone_; }

 private:
  std::string zone_;
};

// Keeps the order of the writes in `calls`, so tests can check sequence as well as the final
// region. Listeners are not kept.
class RecordingRegion final : public common::RegionSettings {
 public:
  Region region() const override { return current; }
  std::expected<void, std::string> updateRegion(Region r) override {
    // A refusal returns before `current` and `calls` change, so a refused write leaves no trace.
    if (refuse) return std::unexpected(std::string("store is read-only"));
    current = r;
    calls.push_back("region " + std::string(utils::name(r)));
    return {};
  }
  std::expected<void, std::string> resetDirectDnsAddress() override {
    calls.push_back("reset dns");
    return {};
  }
  int addListener(std::function<void()>) override { return 0; }
  void removeListener(int) override {}
  // regionLocaleOf does not return ir for any code, so finding ir after a run shows that no region
  // was written.
  Region current = Region::ir;
  bool refuse = false;
  std::vector<std::string> calls;
};

// The member order matters: the selector holds references to the time zone, zones, region and
// geoIp members, and geoIp needs the server's address, so those are declared before their users.
struct Rig {
  explicit Rig(std::string zone) : timeZone(std::move(zone)) {}
  std::shared_ptr<core::testing::RecordingPrinter> logs = core::testing::recordLogs();
  FixedTimeZone timeZone;
  // The zone table of the system's time-zone database.
  ZoneCountryTable zones = ZoneCountryTable::load();
  RecordingRegion region;
  // Stays empty until the selector changes the language, which separates "not called" from "set to
  // English".
  std::optional<AppLocale> locale;
  TestHttpServer server;
  GeoIpServiceLookup geoIp{server.url("/geoip/")};
  AutoRegionSelector selector{timeZone, zones, region,
                              [this](AppLocale l) -> std::expected<void, std::string> {
                                locale = l;
                                return {};
                              },
                              geoIp};
  void run() {
    // The future completes on the main loop, so the loop is pumped until then. The 10 s limit is
    // longer than the client's 2 s time-out, so a slow request can end by itself first.
    auto f = selector.autoSelectRegion();
    EXPECT_TRUE(tk::runUntil([&] { return f.isReady(); }, 10s));
  }
  bool logged(const std::string& text) {
    for (auto& r : logs->records) {
      if (r.text().find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST(AutoRegionSelectorTest, TheTimeZoneChoosesRegionAndLanguage) {
  struct Case {
    const char* zone;
    Region region;
    AppLocale locale;
  };
  // US/Eastern takes the path through the built-in older names and maps to US, which gives other
  // and English.
  for (const Case& c : {Case{"Asia/Shanghai", Region::cn, AppLocale::zhCn},
                        Case{"Europe/Moscow", Region::ru, AppLocale::ru},
                        Case{"Europe/Berlin", Region::other, AppLocale::en},
                        Case{"US/Eastern", Region::other, AppLocale::en}}) {
    Rig rig(c.zone);
    rig.run();
    EXPECT_EQ(rig.region.current, c.region) << c.zone;
    EXPECT_EQ(rig.locale, c.locale) << c.zone;
    // The calls for Shanghai are "region cn" and then "reset dns", so checking the last one proves
    // the order.
    EXPECT_EQ(rig.region.calls.back(), "reset dns") << c.zone;
    // A zone with a known country must not cause a network request.
    EXPECT_EQ(rig.server.requests().size(), 0u) << c.zone;
    EXPECT_TRUE(rig.logged("Auto Region selection finished!"));
  }
}

TEST(AutoRegionSelectorTest, AnUnknownZoneAsksTheGeoIpService) {
  struct Case {
    std::string body;
    Region region;
    AppLocale locale;
  };
  // The cases cover a lower-case code, an upper-case code and an answer without the member, which
  // ends up as other and English.
  for (const Case& c : {Case{R"({"country_code":"cn"})", Region::cn, AppLocale::zhCn},
                        Case{R"({"country_code":"RU"})", Region::ru, AppLocale::ru},
                        Case{R"({"ip":"192.0.2.1"})", Region::other, AppLocale::en}}) {
    // This name is in neither table, so fromTimeZone throws before it writes anything.
    Rig rig("Mars/Olympus_Mons");
    rig.server.set("/geoip/", TestReply::ok(c.body));
    rig.run();
    EXPECT_TRUE(rig.logged("Could not get the local country code based on timezone"));
    EXPECT_EQ(rig.region.current, c.region) << c.body;
    EXPECT_EQ(rig.locale, c.locale) << c.body;
    // The direct DNS address is not reset on this path.
    EXPECT_EQ(rig.region.calls.size(), 1u);
    EXPECT_EQ(rig.server.requests().at(0).header("User-Agent"), GeoIpServiceLookup::kUserAgent);
  }
}

TEST(AutoRegionSelectorTest, AFailedWriteFallsBackAndFailuresChangeNothing) {
  Rig rig("Asia/Shanghai");
  // The zone maps to cn, but the refused write makes check throw, so the selector goes on to the
  // IP route although the country was known.
  rig.region.refuse = true;
  rig.server.set("/geoip/", TestReply{404});
  rig.run();
  EXPECT_EQ(rig.server.requests().size(), 1u);
  // The catch in fromIp logs this text, while its status branch logs another, so the 404 has to
  // arrive as an exception.
  EXPECT_TRUE(rig.logged("Could not get the local country code from ip"));
  EXPECT_EQ(rig.region.current, Region::ir);
  EXPECT_FALSE(rig.locale);

  Rig unreachable("Nowhere/Zone");
  // The status is 200, so the body reaches the JSON parser, whose exception ends in the same
  // catch.
  unreachable.server.set("/geoip/", TestReply::ok("not json"));
  unreachable.run();
  EXPECT_TRUE(unreachable.logged("Could not get the local country code from ip"));
  EXPECT_EQ(unreachable.region.current, Region::ir);

  // An answer nested past the shared limit is refused before it is parsed or printed (printing
  // its member would recurse through every level).
  Rig deep("Nowhere/Zone");
  deep.server.set("/geoip/", TestReply::ok(R"({"country_code": )" + std::string(100000, '[') +
                                           std::string(100000, ']') + "}"));
  deep.run();
  EXPECT_TRUE(deep.logged("Could not get the local country code from ip"));
  EXPECT_EQ(deep.region.current, Region::ir);
}

TEST(ZoneCountryTableTest, ReadsTheZoneTableFormat) {
  auto table = ZoneCountryTable::parse(
      "# comment\nFR\t+4852+00220\tEurope/Paris\nJP\t+353916+1394441\tAsia/Tokyo\tcomment\nbad\n");
  // The comment line and "bad" are skipped, and the built-in names are not part of the size.
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.countryOf("Asia/Tokyo"), "JP");
  EXPECT_EQ(table.countryOf("Canada/Yukon"), "CA");
  EXPECT_FALSE(table.countryOf("UTC"));
  // Needs the system's zone table on the machine that runs the test.
  EXPECT_GT(ZoneCountryTable::load().size(), 300u);
}

}  // namespace
}  // namespace app::features::intro
