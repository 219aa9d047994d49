/*
 * Checks how outbound configurations and core snapshots become the app's proxy lists. Profile
 * cases pass JSON text through a small helper to the profile reader, and the lists that come out
 * are compared by tag, selection, member and delay. Core cases build snapshot groups by hand,
 * convert them, and merge them with a profile list or with nothing. Where a fallback logs what it
 * did, the recorded text is checked too, so the wording of those messages is part of the contract.
 */
#include "app/features/proxy/data/proxy_groups.h"

#include <gtest/gtest.h>

#include "app/core/testing/test_support.h"

namespace app::features::proxy {
namespace {

using nlohmann::json;
using singbox::SingboxOutboundGroup;
using singbox::SingboxOutboundGroupItem;

const core::logger::Logger& log() { return core::logger::Logger::named("ProxyRepositoryImpl"); }

// `outbounds` is the JSON array alone; it is wrapped here because the reader takes a whole
// configuration.
std::vector<ProxyGroupEntity> fromProfile(const char* outbounds, bool filterHidden = false) {
  const json config = {{"outbounds", json::parse(outbounds)}};
  return fallbackProxyGroupsFromProfile(&config, filterHidden, log());
}

std::vector<std::string> tags(const std::vector<ProxyGroupEntity>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(g.tag);
  return out;
}

TEST(ProxyEntityTest, NamesStopAtTheFirstSectionSign) {
  // The name is cut at the sign and then loses its trailing space; leading spaces stay, as the
  // next case shows.
  EXPECT_EQ(sanitizedTag("Tokyo \xC2\xA7hide\xC2\xA7"), "Tokyo");
  EXPECT_EQ(sanitizedTag("  Paris  "), "  Paris");
  // The literals are split because a \x escape takes in every hex digit that follows: in one
  // piece, \xA7 and the d of "default" would be read as one escape.
  ProxyItemEntity item{
      "a\xC2\xA7"
      "default\xC2\xA7",
      ProxyType::vmess, 0, "b \xC2\xA7x"};
  EXPECT_EQ(item.name(), "a");
  EXPECT_EQ(item.selectedName(), "b");
  EXPECT_TRUE(isHiddenTag("n \xC2\xA7hide\xC2\xA7"));
}

// Two tags that differ only after a NUL keep looking different in every label made of them.
TEST(ProxyEntityTest, ANulInANameShowsAsAReplacementCharacter) {
  using namespace std::string_literals;
  struct Case {
    std::string tag, name;
  };
  // The s suffix makes std::string values that keep their NUL bytes; a plain literal would be cut
  // at the first one.
  const Case cases[] = {
      {"Tokyo\0fast"s,
       "Tokyo\xEF\xBF\xBD"
       "fast"},
      {"Tokyo\0slow"s,
       "Tokyo\xEF\xBF\xBD"
       "slow"},
      {"\0\0"s, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"end\0 \xC2\xA7hide\xC2\xA7"s, "end\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyItemEntity item{c.tag, ProxyType::shadowsocks, 0, c.tag};
    EXPECT_EQ(item.name(), c.name);
    EXPECT_EQ(item.selectedName(), c.name);
    // c_str() is read up to its first NUL, so this fails if one is left in the name.
    EXPECT_EQ(std::string(item.name().c_str()), c.name) << "whole as a C string";
  }
}

TEST(ProfileGroupsTest, GroupsAndTheirSelections) {
  auto logs = core::testing::recordLogs();
  // The padded " A " and the number 3 add no member to "select", and "empty" is left out of the
  // list for want of members.
  const auto groups = fromProfile(R"([
      {"tag":"select","type":"selector","outbounds":["auto","A"," A ",3]},
      {"tag":"auto","type":"urltest","outbounds":["B","C"]},
      {"tag":"pick","type":"Selector","default":"missing","outbounds":["A"]},
      {"tag":"empty","type":"selector","outbounds":[]},
      {"tag":"A","type":"vmess"},{"tag":"B","type":"trojan"},{"tag":"C","type":"ss"}])");
  ASSERT_EQ(tags(groups), (std::vector<std::string>{"select", "auto", "pick"}));
  // With no "default", "select" starts from its first member "auto", itself a group, so the
  // selection goes on to that group's first member "B".
  EXPECT_EQ(groups[0].selected, "B");
  EXPECT_EQ(groups[0].items,
            (std::vector<ProxyItemEntity>{{"auto", ProxyType::urltest, 0, std::nullopt},
                                          {"A", ProxyType::vmess, 0, std::nullopt}}));
  EXPECT_EQ(groups[1].type, ProxyType::urltest);
  EXPECT_EQ(groups[2].selected, "missing");
  EXPECT_EQ(groups[2].items[0].type, ProxyType::vmess);
  EXPECT_EQ(logs->texts().back(),
            "[I] ProxyRepositoryImpl: using profile fallback groups: select,auto,pick");
}

TEST(ProfileGroupsTest, ASyntheticGroupOfLeavesOrNothing) {
  auto logs = core::testing::recordLogs();
  // The only group has no members, so the leaves are gathered into one: "direct" and the hidden
  // server drop out, which leaves n1 and n2, the first of them selected.
  const auto groups = fromProfile(R"([{"tag":"direct","type":"direct"},
      {"tag":"n1","type":"shadowsocks"},{"tag":"h \u00a7hide\u00a7","type":"vless"},
      {"tag":"g","type":"selector","outbounds":[]},{"tag":"n2","type":"wireguard"}])",
                                  true);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].tag, "select");
  EXPECT_EQ(groups[0].selected, "n1");
  EXPECT_EQ(groups[0].items.size(), 2u);
  EXPECT_EQ(logs->texts().back(),
            "[I] ProxyRepositoryImpl: using synthetic proxy group fallback: selected=n1, items=2");
  EXPECT_TRUE(fromProfile(R"([{"tag":"d","type":"direct"},{"tag":"b","type":"block"},
                              {"tag":"x","type":"dns"}])")
                  .empty());
  EXPECT_EQ(logs->texts().back(),
            "[I] ProxyRepositoryImpl: synthetic proxy group skipped: no eligible leaf outbounds");
  EXPECT_THROW(fromProfile(R"([{"tag":"a","type":7}])"), std::runtime_error);
  EXPECT_TRUE(fallbackProxyGroupsFromProfile(nullptr, false, log()).empty());
}

TEST(ProfileGroupsTest, HiddenMembersLeaveTheGroupStanding) {
  const auto groups = fromProfile(R"([{"tag":"select","type":"selector",
      "outbounds":["a \u00a7hide\u00a7"]},{"tag":"a \u00a7hide\u00a7","type":"ss"}])",
                                  true);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_TRUE(groups[0].items.empty());
  // The profile reader keeps the emptied group; the merge drops it.
  EXPECT_TRUE(mergeProxyGroups(groups, {}).empty());
}

TEST(MergeProxyGroupsTest, TheProfileGivesTheOrderAndTheCoreTheLiveData) {
  const auto profile = fromProfile(R"([
      {"tag":"Proxy","type":"selector","outbounds":["B","A"]},
      {"tag":"select","type":"selector","outbounds":["auto","A"]},
      {"tag":"auto","type":"urltest","outbounds":["A","B"]},
      {"tag":"A","type":"vmess"},{"tag":"B","type":"trojan"}])");
  const std::vector<SingboxOutboundGroup> core = {
      {"select",
       ProxyType::selector,
       "auto",
       {{"A", ProxyType::vmess, 300},
        {"auto", ProxyType::urltest, 0},
        {"C", ProxyType::shadowsocks, 0}}},
      {"auto",
       ProxyType::urltest,
       "A",
       {{"A", ProxyType::vmess, 120}, {"B", ProxyType::trojan, 0}}},
      {"rules_download", ProxyType::selector, "", {{"direct", ProxyType::direct, 0}}},
  };
  const auto merged = mergeProxyGroups(profile, toProxyGroups(core, false));
  // The ranked tags come first though the profile lists "Proxy" before them, and "rules_download"
  // is there though only the core has it.
  ASSERT_EQ(tags(merged), (std::vector<std::string>{"select", "auto", "rules_download", "Proxy"}));
  const auto& select = merged[0];
  EXPECT_EQ(select.selected, "auto");
  ASSERT_EQ(select.items.size(), 3u);
  EXPECT_EQ(select.items[0].tag, "auto");
  EXPECT_EQ(select.items[0].selectedTag, "A");
  EXPECT_EQ(select.items[0].urlTestDelay, 120);  // the delay of the member it has selected
  EXPECT_EQ(select.items[1].tag, "A");
  EXPECT_EQ(select.items[1].urlTestDelay, 120);  // the best delay of the tag anywhere
  EXPECT_EQ(select.items[2].tag, "C");           // only the core knows it: last
  EXPECT_EQ(merged[2].selected, "");
  // The core has no "Proxy" group, yet its member A gets the delay measured in the others.
  EXPECT_EQ(merged[3].items[1].urlTestDelay, 120);
  EXPECT_EQ(preferredUrlTestGroupTagFromGroups(merged), "auto");
  // Tested members are listed in the core's order, repeats included; those with a delay of 0 are
  // left out.
  EXPECT_EQ(delaySummaryFromNative(core), "A:300,A:120");
  EXPECT_EQ(delaySummaryFromNative({}), "none");
}

TEST(MergeProxyGroupsTest, CyclesOfSelectionsEnd) {
  const std::vector<SingboxOutboundGroup> core = {
      {"x", ProxyType::selector, "y", {{"y", ProxyType::selector, 0}}},
      {"y", ProxyType::selector, "x", {{"x", ProxyType::selector, 0}}},
  };
  const auto merged = mergeProxyGroups({}, toProxyGroups(core, false));
  ASSERT_EQ(merged.size(), 2u);
  // x selects y and y selects x, so following the selections must stop by itself; with no delay
  // found on the way the result is 0.
  EXPECT_EQ(merged[0].items[0].urlTestDelay, 0);
}

TEST(MergeProxyGroupsTest, TheCoreListHidesMarkedMembersOnRequest) {
  const std::vector<SingboxOutboundGroup> core = {
      {"select",
       ProxyType::selector,
       "a",
       {{"a", ProxyType::shadowsocks, 0}, {"h\xC2\xA7hide\xC2\xA7", ProxyType::shadowsocks, 0}}}};
  EXPECT_EQ(toProxyGroups(core, true)[0].items.size(), 1u);
  EXPECT_EQ(toProxyGroups(core, false)[0].items.size(), 2u);
  // With no url-test group here, the first group with members is taken.
  EXPECT_EQ(preferredUrlTestGroupTagFromGroups(toProxyGroups(core, false)), "select");
  EXPECT_EQ(preferredUrlTestGroupTagFromGroups({}), std::nullopt);
}

}  // namespace
}  // namespace app::features::proxy
