#include "engine/option/boxed_variant.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/option/outbound.h"

namespace engine::option {
namespace {

struct Small {
  int n = 0;
  bool operator==(const Small&) const = default;
};
struct Large {
  std::string texts[8];
  bool operator==(const Large&) const = default;
};
using Either = BoxedVariant<Small, Large>;

Large large(const std::string& first) {
  Large l;
  l.texts[0] = first;
  l.texts[7] = first + "-last";
  return l;
}

// Each outbound entry costs the size of the small kinds and a pointer, whatever kinds exist.
static_assert(sizeof(OutboundOptions) <= kInlineRecordLimit + 16);

TEST(BoxedVariant, HoldsEitherRecordWithVariantAccess) {
  Either e;
  EXPECT_TRUE(holds_alternative<Small>(e));
  EXPECT_EQ(get<Small>(e), Small{});
  e = large("a");
  EXPECT_TRUE(holds_alternative<Large>(e));
  EXPECT_EQ(e.index(), 1u);
  EXPECT_EQ(get_if<Small>(&e), nullptr);
  ASSERT_NE(get_if<Large>(&e), nullptr);
  EXPECT_EQ(get_if<Large>(&e)->texts[7], "a-last");
  EXPECT_THROW((void)get<Small>(e), std::bad_variant_access);
  std::string seen = visit(
      [](const auto& r) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, Large>) return r.texts[0];
        return "small";
      },
      std::as_const(e));
  EXPECT_EQ(seen, "a");
  e.emplace<Small>(Small{3});
  EXPECT_EQ(get<Small>(e).n, 3);
}

TEST(BoxedVariant, CopiesAreIndependentValuesAndMovedFromReadsAsDefault) {
  Either a = large("a");
  Either b = a;
  EXPECT_EQ(a, b);
  get<Large>(b).texts[0] = "b";
  EXPECT_EQ(get<Large>(a).texts[0], "a");
  EXPECT_NE(a, b);
  b = a;
  EXPECT_EQ(a, b);

  Either moved = std::move(a);
  EXPECT_EQ(get<Large>(moved).texts[0], "a");
  ASSERT_TRUE(holds_alternative<Large>(a));  // NOLINT: reading a moved-from entry is defined
  EXPECT_EQ(get<Large>(std::as_const(a)), Large{});
  get<Large>(a).texts[0] = "again";  // writing it allocates a record anew
  EXPECT_EQ(get<Large>(a).texts[0], "again");

  Either defaulted;
  defaulted.emplace<Large>();
  EXPECT_EQ(defaulted, Either(Large{}));
}

TEST(BoxedVariant, OutboundHelpersReachTheBoxedRecord) {
  Outbound ob{"shadowsocks", "ss", ShadowsocksOutboundOptions{}};
  ob.as<ShadowsocksOutboundOptions>()->server.server = "127.0.0.1";
  dialerOptions(ob.options)->detour = "next";
  const Outbound& view = ob;
  EXPECT_EQ(serverOptions(view.options)->server, "127.0.0.1");
  EXPECT_EQ(dialerOptions(view.options)->detour, "next");
  EXPECT_EQ(tlsOptions(view.options), nullptr);
  EXPECT_EQ(view.as<VmessOutboundOptions>(), nullptr);
  Outbound copy = ob;
  EXPECT_EQ(copy, ob);
}

}  // namespace
}  // namespace engine::option
