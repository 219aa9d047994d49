#include <gtest/gtest.h>

#include <unordered_set>

#include "app/core/localization/translations.h"
#include "app/utils/async_mutation.h"
#include "app/utils/optional_range.h"
#include "app/utils/region.h"

namespace app::utils {
namespace {

TEST(OptionalRange, Parse) {
  struct Case {
    std::string_view text;
    bool allowEmpty;
    std::optional<OptionalRange> want;
  };
  const Case cases[] = {
      {"10-30", false, OptionalRange{10, 30}},
      {"30-10", false, OptionalRange{30, 10}},  // no order is required
      {"5", false, OptionalRange{5, std::nullopt}},
      {"", true, OptionalRange{}},
      {"", false, std::nullopt},
      {"1-2-3", false, std::nullopt},
      {"-5", false, std::nullopt},
      {"5-", false, std::nullopt},
      {"a-1", false, std::nullopt},
      {"1.5", false, std::nullopt},
      {" 5", false, std::nullopt},
      {"99999999999999999999", false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OptionalRange::tryParse(c.text, c.allowEmpty), c.want) << c.text;
  }
  auto err = OptionalRange::parse("1-2-3");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), "Invalid range: 1-2-3");
}

TEST(OptionalRange, FormatPresentAndJson) {
  EXPECT_EQ((OptionalRange{10, 30}).format(), "10-30");
  EXPECT_EQ((OptionalRange{5, std::nullopt}).format(), "5");
  OptionalRange onlyMax{std::nullopt, 7};
  EXPECT_EQ(onlyMax.format(), "7");
  EXPECT_EQ(OptionalRange::parse(onlyMax.format()).value(), (OptionalRange{7, std::nullopt}));
  EXPECT_EQ(OptionalRange{}.format(), "");
  core::localization::Translations t;
  EXPECT_EQ(OptionalRange{}.present(t), "Not Set");
  EXPECT_EQ((OptionalRange{1, 2}).present(t), "1-2");
  EXPECT_EQ((OptionalRange{1, std::nullopt}).toString(), "OptionalRange(min: 1, max: null)");

  EXPECT_EQ(OptionalRangeJsonConverter::toJson({10, 100}), nlohmann::json("10-100"));
  EXPECT_EQ(OptionalRangeJsonConverter::fromJson("10-100").value(), (OptionalRange{10, 100}));
  EXPECT_EQ(OptionalRangeJsonConverter::fromJson("").value(), OptionalRange{});
  EXPECT_FALSE(OptionalRangeJsonConverter::fromJson(5).has_value());

  std::unordered_set<OptionalRange, OptionalRangeHash> set{{1, 2}, {1, 2}, {2, 1}, {}};
  EXPECT_EQ(set.size(), 3u);
}

TEST(IntervalInSecondsConverter, DropsTheFraction) {
  using namespace std::chrono;
  EXPECT_EQ(IntervalInSecondsConverter::toJson(milliseconds(1999)), nlohmann::json(1));
  EXPECT_EQ(IntervalInSecondsConverter::toJson(minutes(10)), nlohmann::json(600));
  EXPECT_EQ(IntervalInSecondsConverter::fromJson(600).value(), seconds(600));
  EXPECT_FALSE(IntervalInSecondsConverter::fromJson("600").has_value());
  EXPECT_FALSE(IntervalInSecondsConverter::fromJson(1.5).has_value());
}

TEST(Region, NamesAndLabels) {
  core::localization::Translations t;
  EXPECT_EQ(present(Region::ir, t), "Iran (ir) 🇮🇷");
  EXPECT_EQ(present(Region::br, t), "Brazil (br) 🇧🇷");
  EXPECT_EQ(present(Region::other, t), "Other");
  for (Region r : kAllRegions) EXPECT_EQ(regionFromName(name(r)), r);
  EXPECT_EQ(regionFromName("IR"), std::nullopt);
}

TEST(AsyncMutation, EqualityAndText) {
  EXPECT_EQ(AsyncMutation::idle(), AsyncMutation::idle());
  EXPECT_NE(AsyncMutation::idle(), AsyncMutation::inProgress());
  EXPECT_EQ(AsyncMutation::fail("e", "s"), AsyncMutation::fail("e", "s"));
  EXPECT_NE(AsyncMutation::fail("e", "s"), AsyncMutation::fail("e", "t"));
  EXPECT_EQ(AsyncMutation::success().toString(), "AsyncMutation.success()");
  EXPECT_EQ(AsyncMutation::fail("boom", "#0 main").toString(),
            "AsyncMutation.fail(error: boom, stackTrace: #0 main)");
}

}  // namespace
}  // namespace app::utils
