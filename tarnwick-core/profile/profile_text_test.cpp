// The one-line text form of stored profiles: field order, what counts as unset, nesting, enum
// names and the quoting of texts.
#include <gtest/gtest.h>

#include "tarnwick-core/core_msg_options/text_format.h"
#include "tarnwick-core/profile/profile_text.h"

namespace tarnwick::profile {
namespace {

using core_msg_options::DomainStrategy;
using core_msg_options::IntRange;

TEST(ProfileText, RecordsPrintTheirSetFieldsInOrder) {
  ProfileEntity bare;
  bare.Id = "b6a1c0de-0000-4000-8000-000000000001";
  bare.url = "https://sub.example/a";
  bare.last_update = 1700000000000000;

  ProfileEntity full = bare;
  full.name = "Work";
  full.options = ProfileOptions{43200000};
  full.sub_info = SubscriptionInfo{0, 2, 9223372036854775807, 92233720368, "https://w.example", ""};

  ProfileEntity overrides = bare;
  auto& o = overrides.override_core_options;
  o.log_level = "info";
  o.clash_api_port = 6756;
  o.rules = {{.domains = "a.example", .outbound = "direct"}, {.port = "443"}};
  o.warp = core_msg_options::WarpOptions{};
  o.warp->fake_packet_size = IntRange{10, 100};
  o.tls_tricks = core_msg_options::TLSTricks{};
  o.dns_options = core_msg_options::DNSOptions{};
  o.dns_options->remote_dns_domain_strategy = DomainStrategy::ipv4_only;
  o.route_options = core_msg_options::RouteOptions{};
  o.route_options->ipv6_mode = static_cast<DomainStrategy>(9);

  struct Case {
    const char* label;
    const ProfileEntity* profile;
    std::string text;
  };
  const Case cases[] = {
      {"missing", nullptr, "<nil>"},
      {"without interval or figures", &bare,
       "id:\"b6a1c0de-0000-4000-8000-000000000001\" url:\"https://sub.example/a\" "
       "last_update:1700000000000000 override_core_options:{}"},
      {"interval and figures", &full,
       "id:\"b6a1c0de-0000-4000-8000-000000000001\" name:\"Work\" url:\"https://sub.example/a\" "
       "last_update:1700000000000000 options:{update_interval:43200000} "
       "sub_info:{download:2 total:9223372036854775807 expire:92233720368 "
       "web_page_url:\"https://w.example\"} override_core_options:{}"},
      {"override options", &overrides,
       "id:\"b6a1c0de-0000-4000-8000-000000000001\" url:\"https://sub.example/a\" "
       "last_update:1700000000000000 override_core_options:{log_level:\"info\" "
       "clash_api_port:6756 rules:{domains:\"a.example\" outbound:\"direct\"} "
       "rules:{port:\"443\"} warp:{fake_packet_size:{from:10 to:100}} tls_tricks:{} "
       "dns_options:{remote_dns_domain_strategy:ipv4_only} route_options:{ipv6_mode:9}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToText(c.profile), c.text) << c.label;
}

TEST(ProfileText, TextsAreQuotedWithBackslashEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"Zürich ✓", "\"Zürich ✓\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},  // not UTF-8: byte escapes
  };
  for (const auto& c : cases) EXPECT_EQ(core_msg_options::QuoteText(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace tarnwick::profile
