#include <gtest/gtest.h>

#include <fstream>

#include "app/core/testing/test_support.h"
#include "app/core/utils/ip_utils.h"
#include "app/core/utils/local_geoip_resolver.h"
#include "app/core/utils/srs_geoip_resolver.h"
#include "toolkit/async/main_loop.h"
#include "base/testing/temp_dir.h"

namespace app::core::utils {
namespace {

using core::testing::builtAssets;
using core::testing::writeFile;

template <class T>
T await(tk::Future<T> f) {
  EXPECT_TRUE(tk::runUntil([&] { return f.isReady(); }));
  return f.value();
}

TEST(ObscureIpTest, MasksAddresses) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.1.2.4", "10.*.*.4"}, {"2001:db8::1", "2001:***::*"},
      {"fe80::", "fe80::"},     {"localhost", "*.*.*.*"},
      {"", "*.*.*.*"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(obscureIp(in), out) << in;
}

TEST(ParsedCidrTest, ParsesPrefixesAndRefusesBadLengths) {
  auto v4 = ParsedCidr::parse("10.1.0.0/16");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->version, 4);
  EXPECT_EQ(v4->prefixLength, 16);
  EXPECT_EQ(v4->network, Uint128{0x0a01});
  auto v6 = ParsedCidr::parse("240e::/20");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->version, 6);
  EXPECT_EQ(v6->network, Uint128{0x240e0});
  EXPECT_EQ(ParsedCidr::parse("0.0.0.0/0")->network, Uint128{0});
  EXPECT_TRUE(ParsedCidr::parse("::/0"));
  EXPECT_TRUE(ParsedCidr::parse("1.2.3.4/32"));
  EXPECT_TRUE(ParsedCidr::parse("::1/128"));
  for (const char* bad : {"1.2.3.0/33", "::/129", "1.2.3.0/-1", "1.2.3.0", "1.2.3.0/8/8", "# China",
                          "1.2.3/24", "1.2.3.0/x", "1.2.3.0/"}) {
    EXPECT_FALSE(ParsedCidr::parse(bad)) << bad;
  }
}

TEST(ParsedIpTest, ReadsBytesBigEndian) {
  EXPECT_EQ(ParsedIp::tryParse("1.2.3.4"), (ParsedIp{4, 0x01020304}));
  EXPECT_EQ(ParsedIp::tryParse("::ff")->value, Uint128{0xff});
  EXPECT_EQ(ParsedIp::tryParse("::ffff:1.2.3.4")->version, 6);
  EXPECT_FALSE(ParsedIp::tryParse("example.com"));
  EXPECT_FALSE(ParsedIp::tryParse(" 1.2.3.4"));
}

TEST(SrsGeoIpResolverTest, MatchesOnlyPrefixesOfTheSameFamily) {
  base::testing::TempDir dir;
  writeFile(dir / std::string(SrsGeoIpResolver::kAsset),
            "# a comment line\n\n   0.0.0.0/0  \n2001:db8::/32\n10.0.0.0/99\n");
  assets::AssetBundle bundle(dir.path());
  SrsGeoIpResolver resolver(bundle);
  EXPECT_EQ(await(resolver.isCnIp("8.8.8.8")), true);
  EXPECT_EQ(await(resolver.isCnIp("2001:db8:1::5")), true);
  EXPECT_EQ(await(resolver.isCnIp("2001:db9::5")), false);
  EXPECT_EQ(await(resolver.isCnIp("::ffff:8.8.8.8")), false);
  EXPECT_EQ(await(resolver.isCnIp("not an address")), std::nullopt);
}

TEST(SrsGeoIpResolverTest, AnUnreadableListFailsAndIsTriedAgain) {
  base::testing::TempDir dir;
  assets::AssetBundle bundle(dir.path());
  SrsGeoIpResolver resolver(bundle);
  auto first = resolver.isCnIp("1.2.3.4");
  EXPECT_TRUE(tk::runUntil([&] { return first.isReady(); }));
  EXPECT_THROW(first.value(), assets::AssetNotFoundError);
  writeFile(dir / std::string(SrsGeoIpResolver::kAsset), "1.2.3.0/24\n");
  EXPECT_EQ(await(resolver.isCnIp("1.2.3.4")), true);
}

TEST(SrsGeoIpResolverTest, TheShippedListKnowsChineseNetworks) {
  SrsGeoIpResolver resolver(builtAssets());
  EXPECT_EQ(await(resolver.isCnIp("114.114.114.114")), true);
  EXPECT_EQ(await(resolver.isCnIp("240e::1")), true);
  EXPECT_EQ(await(resolver.isCnIp("8.8.8.8")), false);
  EXPECT_EQ(await(resolver.isCnIp("2001:4860::8888")), false);
}

TEST(LocalGeoIpResolverTest, LooksUpTheShippedDatabase) {
  LocalGeoIpResolver resolver(builtAssets());
  const auto cn = await(resolver.lookup("114.114.114.114"));
  ASSERT_TRUE(cn);
  EXPECT_EQ((*cn)["country"]["iso_code"], "CN");
  const auto us = await(resolver.lookup("2001:4860::8888"));
  ASSERT_TRUE(us);
  EXPECT_EQ((*us)["country"]["iso_code"], "US");
  for (const char* none : {"10.1.2.3", "::1", "no address", ""}) {
    EXPECT_EQ(await(resolver.lookup(none)), std::nullopt) << none;
  }
}

TEST(LocalGeoIpResolverTest, AMissingOrBrokenDatabaseGivesNothing) {
  base::testing::TempDir dir;
  assets::AssetBundle bundle(dir.path());
  LocalGeoIpResolver resolver(bundle);
  EXPECT_EQ(await(resolver.lookup("8.8.8.8")), std::nullopt);
  writeFile(dir / std::string(LocalGeoIpResolver::kAsset), "not a database");
  EXPECT_EQ(await(resolver.lookup("8.8.8.8")), std::nullopt);
  std::filesystem::copy_file(builtAssets().path(LocalGeoIpResolver::kAsset),
                             dir / std::string(LocalGeoIpResolver::kAsset),
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_TRUE(await(resolver.lookup("8.8.8.8")));
}

}  // namespace
}  // namespace app::core::utils
