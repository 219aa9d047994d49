// Stored profiles in their table: whole records, nested parts included, come back as written.
#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "tarnwick-core/db/table.h"
#include "tarnwick-core/profile/profile_entity.h"

namespace tarnwick::profile {
namespace {

TEST(ProfileEntityTable, RecordsRoundTripWithTheirNestedParts) {
  base::testing::TempDir dir("vex-profiles");
  db::TableOptions options;
  options.directory = dir.file("data");
  auto table = db::GetTable<ProfileEntity>(options);
  ASSERT_TRUE(table);

  ProfileEntity bare;
  bare.Id = "b6a1c0de-0000-4000-8000-000000000001";
  bare.url = "https://sub.example/a";
  bare.last_update = 1700000000000000;

  ProfileEntity full = bare;
  full.Id = "a6a1c0de-0000-4000-8000-000000000002";
  full.name = "Work";
  full.options = ProfileOptions{43200000};
  full.sub_info = SubscriptionInfo{1, 2, 9223372036854775807, 92233720368, "https://w.example", ""};
  full.override_core_options.warp = core_msg_options::WarpOptions{};
  full.override_core_options.warp->fake_packet_size = core_msg_options::IntRange{10, 100};
  full.override_core_options.route_options = core_msg_options::RouteOptions{
      true, core_msg_options::DomainStrategy::prefer_ipv6, false, false};

  ASSERT_TRUE(table->UpdateInsert({bare, full}));
  auto all = table->All();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  const ProfileEntity& first = (*all)[0];  // key order: the "a…" id first
  EXPECT_EQ(first.name, "Work");
  EXPECT_EQ(first.options->update_interval, 43200000);
  EXPECT_EQ(first.sub_info->total, 9223372036854775807);
  EXPECT_EQ(first.override_core_options.warp->fake_packet_size->to, 100);
  EXPECT_EQ(first.override_core_options.route_options->ipv6_mode,
            core_msg_options::DomainStrategy::prefer_ipv6);
  const ProfileEntity& second = (*all)[1];
  EXPECT_FALSE(second.options);
  EXPECT_FALSE(second.sub_info);
  EXPECT_EQ(nlohmann::json(second.override_core_options).dump(), "{}");
  EXPECT_EQ(second.last_update, 1700000000000000);

  EXPECT_EQ(core_msg_options::ToString(core_msg_options::DomainStrategy::ipv4_only), "ipv4_only");
  EXPECT_EQ(core_msg_options::ToString(static_cast<core_msg_options::DomainStrategy>(9)), "9");
}

}  // namespace
}  // namespace tarnwick::profile
