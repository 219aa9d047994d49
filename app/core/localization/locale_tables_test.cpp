// The generated tables of every locale of this build against the English one, and the texts of
// each locale that must render exactly as its translators wrote them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

#include "app/core/localization/translations.h"

namespace app::core::localization {
namespace {

struct Built {
  AppLocale locale;
  std::unique_ptr<Translations> table;
};

std::vector<Built> allTables() {
  std::vector<Built> out;
  for (AppLocale locale : availableLocales()) {
    auto table = build(locale);
    EXPECT_TRUE(table.has_value()) << toString(locale);
    if (table) out.push_back({locale, std::move(*table)});
  }
  return out;
}

bool hasTable(AppLocale locale) {
  auto all = availableLocales();
  return std::find(all.begin(), all.end(), locale) != all.end();
}

std::string plain(const Translations& t, std::string_view key) {
  auto v = t[key];
  if (!v || !std::holds_alternative<std::string>(*v))
    return "<not plain: " + std::string(key) + ">";
  return std::get<std::string>(*v);
}

std::vector<std::string_view> sorted(std::span<const std::string_view> names) {
  std::vector<std::string_view> out(names.begin(), names.end());
  std::sort(out.begin(), out.end());
  return out;
}

// A link span shows as its label in angle brackets.
SpanBuilder marking() {
  return [](std::string_view label) { return TextSpan{"<" + std::string(label) + ">", [] {}}; };
}

std::vector<std::string> texts(const std::vector<TextSpan>& spans) {
  std::vector<std::string> out;
  for (const auto& s : spans) out.push_back(s.text);
  return out;
}

TEST(LocaleTables, FrenchRussianAndThaiArePartOfTheBuild) {
  for (AppLocale l : {AppLocale::en, AppLocale::fr, AppLocale::ru, AppLocale::th}) {
    EXPECT_TRUE(hasTable(l)) << toString(l);
  }
}

TEST(LocaleTables, EveryTableHoldsTheEnglishKeysWithTheirKindsAndNames) {
  Translations en;
  const auto& base = en.localeTable().entries;
  for (const Built& b : allTables()) {
    const auto& entries = b.table->localeTable().entries;
    ASSERT_EQ(entries.size(), base.size()) << toString(b.locale);
    for (std::size_t i = 0; i < base.size(); ++i) {
      SCOPED_TRACE(toString(b.locale) + " " + std::string(base[i].key));
      ASSERT_EQ(entries[i].key, base[i].key);
      EXPECT_EQ(entries[i].kind, base[i].kind);
      EXPECT_EQ(sorted(entries[i].names), sorted(base[i].names));
      auto v = (*b.table)[entries[i].key];
      ASSERT_TRUE(v.has_value());
      switch (entries[i].kind) {
        case EntryKind::kPlain:
          ASSERT_TRUE(std::holds_alternative<std::string>(*v));
          EXPECT_FALSE(std::get<std::string>(*v).empty());
          EXPECT_EQ(std::get<std::string>(*v).find_first_of("{}"), std::string::npos);
          break;
        case EntryKind::kParameterised:
          EXPECT_TRUE(std::holds_alternative<ParameterisedText>(*v));
          break;
        case EntryKind::kRich:
          EXPECT_TRUE(std::holds_alternative<RichText>(*v));
          break;
      }
    }
  }
}

TEST(LocaleTables, LookupFindsOnlyTheListedKeys) {
  for (const Built& b : allTables()) {
    SCOPED_TRACE(toString(b.locale));
    const Translations& t = *b.table;
    for (std::string_view miss :
         {"settings.general", "", "play", "client.accountDisabled", "client.sessionInvalidTryAgain",
          "config.useXrayCoreWhenPossible.label", "general.appTitle ", "Client.loginTitle"}) {
      EXPECT_FALSE(t[miss].has_value()) << "'" << miss << "'";
    }
    for (std::string_view hit : {"config.useXrayCoreWhenPossible.Label", "client.accoundBanned",
                                 "client.sessionInvalidtryagain", "client.unsupportrequest",
                                 "play.title", "play.short_description", "play.full_description"}) {
      EXPECT_TRUE(t[hit].has_value()) << hit;
    }
    EXPECT_EQ(plain(t, "general.appTitle"), "Vexlane");
  }
}

// Every parameterised key, reached both ways with the same arguments.
struct ParamCase {
  std::string_view key;
  TranslationArgs args;
  std::function<std::string(const Translations&)> typed;
};

std::vector<ParamCase> paramCases() {
  return {
      {"client.loginSuccess",
       {{"email", "a@b.c"}},
       [](auto& t) { return t.client().loginSuccess("a@b.c"); }},
      {"client.loggedInAs",
       {{"email", "a@b.c"}},
       [](auto& t) { return t.client().loggedInAs("a@b.c"); }},
      {"client.subscriptionName",
       {{"name", "Main"}},
       [](auto& t) { return t.client().subscriptionName("Main"); }},
      {"client.subscriptionEmptyReason",
       {{"reason", "quota"}},
       [](auto& t) { return t.client().subscriptionEmptyReason("quota"); }},
      {"store.purchaseFailed",
       {{"reason", "declined"}},
       [](auto& t) { return t.store().purchaseFailed("declined"); }},
      {"store.priceLabel", {{"price", "30"}}, [](auto& t) { return t.store().priceLabel("30"); }},
      {"store.durationDays", {{"days", 30}}, [](auto& t) { return t.store().durationDays(30); }},
      {"store.levelLabel", {{"level", 2}}, [](auto& t) { return t.store().levelLabel(2); }},
      {"store.speedLimitLabel",
       {{"limit", 100}},
       [](auto& t) { return t.store().speedLimitLabel(100); }},
      {"store.orderId", {{"orderId", "A-17"}}, [](auto& t) { return t.store().orderId("A-17"); }},
      {"profile.activeProfileNameSemanticLabel",
       {{"name", "Work"}},
       [](auto& t) { return t.profile().activeProfileNameSemanticLabel("Work"); }},
      {"profile.nonActiveProfileBtnSemanticLabel",
       {{"name", "Work"}},
       [](auto& t) { return t.profile().nonActiveProfileBtnSemanticLabel("Work"); }},
      {"profile.subscription.updatedTimeAgo",
       {{"timeago", "5 min"}},
       [](auto& t) { return t.profile().subscription().updatedTimeAgo("5 min"); }},
      {"profile.subscription.remainingDuration",
       {{"duration", 3}},
       [](auto& t) { return t.profile().subscription().remainingDuration(3); }},
      {"profile.subscription.remainingDurationHours",
       {{"duration", 5}},
       [](auto& t) { return t.profile().subscription().remainingDurationHours(5); }},
      {"profile.subscription.remainingTrafficSemanticLabel",
       {{"consumed", "1 GB"}, {"total", "9 GB"}},
       [](auto& t) {
         return t.profile().subscription().remainingTrafficSemanticLabel("1 GB", "9 GB");
       }},
      {"profile.update.namedFailureMsg",
       {{"name", "P"}},
       [](auto& t) { return t.profile().update().namedFailureMsg("P"); }},
      {"profile.update.namedSuccessMsg",
       {{"name", "P"}},
       [](auto& t) { return t.profile().update().namedSuccessMsg("P"); }},
      {"proxies.delaySemantics.result",
       {{"delay", 120}},
       [](auto& t) { return t.proxies().delaySemantics().result(120); }},
      {"settings.geoAssets.version",
       {{"version", "v2"}},
       [](auto& t) { return t.settings().geoAssets().version("v2"); }},
      {"failure.clash.core",
       {{"reason", "boom"}},
       [](auto& t) { return t.failure().clash().core("boom"); }},
      {"connection.serversLeftOut",
       {{"count", 2}, {"reason", "boom"}},
       [](auto& t) { return t.connection().serversLeftOut(2, "boom"); }},
  };
}

TEST(LocaleTables, NamedArgumentsGiveTheTypedText) {
  auto cases = paramCases();
  Translations en;
  std::size_t parameterised = 0;
  for (const TextEntry& e : en.localeTable().entries)
    parameterised += e.kind == EntryKind::kParameterised;
  ASSERT_EQ(cases.size(), parameterised) << "one case per parameterised key";
  for (const Built& b : allTables()) {
    for (const ParamCase& c : cases) {
      SCOPED_TRACE(toString(b.locale) + " " + std::string(c.key));
      auto v = (*b.table)[c.key];
      ASSERT_TRUE(v && std::holds_alternative<ParameterisedText>(*v));
      auto byKey = std::get<ParameterisedText>(*v)(c.args);
      ASSERT_TRUE(byKey.has_value()) << byKey.error();
      EXPECT_EQ(*byKey, c.typed(*b.table));
      // Every argument shows up in the text.
      for (const auto& [name, arg] : c.args)
        EXPECT_NE(byKey->find(arg.text()), std::string::npos) << name;
    }
  }
}

TEST(LocaleTables, AMissingArgumentOrBuilderIsRefused) {
  for (const Built& b : allTables()) {
    for (const TextEntry& e : b.table->localeTable().entries) {
      if (e.kind == EntryKind::kPlain) continue;
      auto v = *(*b.table)[e.key];
      for (std::string_view dropped : e.names) {
        SCOPED_TRACE(toString(b.locale) + " " + std::string(e.key) + " without " +
                     std::string(dropped));
        int calls = 0;
        if (e.kind == EntryKind::kParameterised) {
          TranslationArgs args;
          for (std::string_view n : e.names) {
            if (n != dropped) args.emplace(std::string(n), "x");
          }
          auto r = std::get<ParameterisedText>(v)(args);
          ASSERT_FALSE(r.has_value());
          EXPECT_NE(r.error().find(dropped), std::string::npos) << r.error();
        } else {
          SpanBuilders builders;
          for (std::string_view n : e.names) {
            if (n != dropped)
              builders.emplace(std::string(n), [&](std::string_view l) {
                ++calls;
                return TextSpan{std::string(l), {}};
              });
          }
          auto r = std::get<RichText>(v)(builders);
          ASSERT_FALSE(r.has_value());
          EXPECT_NE(r.error().find(dropped), std::string::npos) << r.error();
          EXPECT_EQ(calls, 0);
        }
      }
    }
  }
}

TEST(LocaleTables, EdgeRowsRenderExactly) {
  using T = const Translations&;
  struct Row {
    AppLocale locale;
    std::function<std::string(T)> render;
    std::string_view expected;
  };
  auto traffic = [](T t) {
    return t.profile().subscription().remainingTrafficSemanticLabel("1.2 GB", "10 GB");
  };
  auto delay = [](int ms) { return [ms](T t) { return t.proxies().delaySemantics().result(ms); }; };
  auto days = [](int n) { return [n](T t) { return t.store().durationDays(n); }; };
  auto price = [](T t) { return t.store().priceLabel("30"); };
  auto remaining = [](T t) { return t.profile().subscription().remainingDuration(3); };
  auto remainingHours = [](T t) { return t.profile().subscription().remainingDurationHours(3); };
  auto updateMsg = [](T t) { return t.appUpdate().updateMsg(); };
  auto activeName = [](T t) { return t.profile().activeProfileNameSemanticLabel("Work"); };
  auto pickName = [](T t) { return t.profile().nonActiveProfileBtnSemanticLabel("Work"); };
  auto updated = [](T t) { return t.profile().update().namedSuccessMsg("Work"); };
  auto notUpdated = [](T t) { return t.profile().update().namedFailureMsg("Work"); };
  const Row rows[] = {
      {AppLocale::en, price, "\u00a530"},
      {AppLocale::en, [](T t) { return t.store().purchasePolling(); },
       "Checking payment status\u2026"},
      {AppLocale::fr, delay(85), "Latence : 85 ms"},
      {AppLocale::fr, days(1), "1 jours"},
      {AppLocale::fr, price, "\u20ac30"},
      {AppLocale::fr, traffic, "1.2 GB/10 GB utilis\u00e9s"},
      {AppLocale::fr, updated, "\"Work\" mis \u00e0 jour"},
      {AppLocale::fr, notUpdated, "\"Work\" non mis \u00e0 jour"},
      {AppLocale::fr, pickName, "Choisir \"Work\" comme profil actif"},
      {AppLocale::fr, activeName, "Profil actif : \"Work\"."},
      {AppLocale::fr, updateMsg,
       "Une nouvelle version de Vexlane est disponible. Mettre \u00e0 jour maintenant ?"},
      {AppLocale::fr, [](T t) { return t.settings().general().autoClearCache(); },
       "Clear cache on exit"},
      {AppLocale::ru, days(1), "1 дней"},
      {AppLocale::ru, days(2), "2 дней"},
      {AppLocale::ru, days(5), "5 дней"},
      {AppLocale::ru, price, "₽30"},
      {AppLocale::ru, traffic, "Использовано 1.2 GB из 10 GB"},
      {AppLocale::ru, remaining, "3 дн. осталось"},
      {AppLocale::ru, notUpdated, "Не удалось обновить \"Work\""},
      {AppLocale::ru, updated, "\"Work\" обновлён"},
      {AppLocale::ru, delay(120), "Задержка: 120 мс"},
      {AppLocale::ru, updateMsg, "Доступна новая версия Vexlane. Обновить сейчас?"},
      {AppLocale::th, delay(120), "หน่วงเวลา: 120 มิลลิวินาที"},
      {AppLocale::th, remaining, "เหลือ 3 วัน"},
      {AppLocale::th, remainingHours, "เหลือ 3 ชั่วโมง"},
      {AppLocale::th, traffic, "ใช้ทราฟฟิก 1.2 GB จาก 10 GB"},
      {AppLocale::th, activeName, "ชื่อโปรไฟล์ที่ใช้งาน: \"Work\""},
      {AppLocale::th, updateMsg, "มีเวอร์ชันใหม่ของ Vexlane คุณต้องการอัปเดตตอนนี้หรือไม่?"},
      {AppLocale::th, [](T t) { return t.store().pageTitle(); }, "Purchase Center"},
      {AppLocale::th, price, "\u00a530"},
      {AppLocale::th, [](T t) { return t.logs().pageTitle(); }, "บันทึก"},
      {AppLocale::th, [](T t) { return t.profile().save().buttonText(); }, "บันทึก"},
      {AppLocale::vi, traffic, "Đã dùng 1.2 GB/10 GB lưu lượng"},
      {AppLocale::vi, remaining, "Còn 3 ngày"},
      {AppLocale::vi, price, "\u00a530"},
      {AppLocale::vi, delay(120), "Độ trễ: 120ms"},
      {AppLocale::vi, activeName, "Hồ sơ đang dùng: \"Work\"."},
      {AppLocale::vi, updateMsg, "Vexlane có phiên bản mới. Bạn muốn cập nhật ngay không?"},
      {AppLocale::zhCn, updateMsg, "Vexlane 的新版本现已推出。您想现在更新吗？"},
      {AppLocale::zhCn, price, "\u00a530"},
      {AppLocale::zhCn, remaining, "剩余 3 天"},
      {AppLocale::zhCn, remainingHours, "剩余 3 小时"},
      {AppLocale::zhCn, traffic, "已使用 1.2 GB 流量，共 10 GB 流量。"},
      {AppLocale::zhCn, delay(120), "延迟: 120ms"},
      {AppLocale::zhTw, updateMsg, "Vexlane 有新版，現在要更新嗎？"},
      {AppLocale::zhTw, traffic, "1.2 GB/10 GB 流量已使用"},
      {AppLocale::zhTw, [](T t) { return t.profile().subscription().updatedTimeAgo("5 分鐘前"); },
       "已於 5 分鐘前 更新"},
      {AppLocale::zhTw, notUpdated, "「Work」更新失敗"},
      {AppLocale::zhTw, delay(120), "延遲：120ms"},
  };
  for (const Row& r : rows) {
    if (!hasTable(r.locale)) continue;  // its table has not landed in this build yet
    auto t = build(r.locale);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(r.render(**t), r.expected) << toString(r.locale);
  }
}

TEST(LocaleTables, RichTextsGiveTheirSpansInOrder) {
  struct Row {
    AppLocale locale;
    bool warp;  // else the intro's terms caution
    std::vector<std::string> spans;
  };
  const Row rows[] = {
      {AppLocale::fr, false, {"En continuant, vous acceptez ", "<Conditions d’utilisation>"}},
      {AppLocale::fr,
       true,
       {"Cloudflare WARP est un VPN WireGuard gratuit. En l’activant vous acceptez les ",
        "<Conditions d’utilisation>", " et la ", "<Politique de confidentialité>",
        " de Cloudflare WARP."}},
      {AppLocale::ru, false, {"Продолжая, вы подтверждаете согласие с ", "<Условия>"}},
      {AppLocale::ru,
       true,
       {"Cloudflare WARP — бесплатный провайдер WireGuard VPN. Включая опцию, вы соглашаетесь с ",
        "<Terms of Service>", " и ", "<Privacy Policy>", " Cloudflare WARP."}},
      {AppLocale::th, false, {"การดำเนินการต่อถือเป็นการยอมรับ ", "<ข้อกำหนดและเงื่อนไข>"}},
      {AppLocale::th,
       true,
       {"Cloudflare WARP เป็นผู้ให้บริการ WireGuard VPN ฟรี "
        "การเปิดใช้งานตัวเลือกนี้ถือเป็นการยอมรับ ",
        "<Terms of Service>", " และ ", "<Privacy Policy>", " ของ Cloudflare WARP"}},
      {AppLocale::vi, false, {"Tiếp tục đồng nghĩa với việc bạn chấp nhận ", "<Điều khoản>"}},
      {AppLocale::vi,
       true,
       {"Cloudflare WARP là nhà cung cấp WireGuard VPN miễn phí. Bật tùy chọn này nghĩa là bạn "
        "đồng ý với ",
        "<Terms of Service>", " và ", "<Privacy Policy>", " của Cloudflare WARP."}},
      {AppLocale::zhCn, false, {"继续即表示您同意 ", "<使用条款>"}},
      {AppLocale::zhCn,
       true,
       {"Cloudflare WARP 是一个免费的 WireGuard VPN 提供商。启用此选项即表示您同意 Cloudflare WARP "
        "的 ",
        "<服务条款>", " 和 ", "<隐私政策>"}},
      {AppLocale::zhTw, false, {"繼續表示你同意 ", "<條款與條件>"}},
      {AppLocale::zhTw,
       true,
       {"Cloudflare WARP 為免費的 WireGuard VPN 供應商。啟用此選項即表示同意 Cloudflare WARP 的 ",
        "<Terms of Service>", " 與 ", "<Privacy Policy>", "。"}},
  };
  for (const Row& r : rows) {
    if (!hasTable(r.locale)) continue;
    auto t = build(r.locale);
    ASSERT_TRUE(t.has_value());
    auto spans = r.warp ? (*t)->config().warpConsent().description(marking(), marking())
                        : (*t)->intro().termsAndPolicyCaution(marking());
    EXPECT_EQ(texts(spans), r.spans) << toString(r.locale);
  }
  // In every table the caution's link is the about page's terms entry, read from the same table.
  for (const Built& b : allTables()) {
    auto spans = b.table->intro().termsAndPolicyCaution(marking());
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[1].text, "<" + b.table->about().termsAndConditions() + ">");
    EXPECT_FALSE(spans[0].onTap);
    EXPECT_TRUE(spans[1].onTap);
  }
}

TEST(LocaleTables, SignedInAndCurrentAccountAreTwoTextsOutsideEnglish) {
  for (const Built& b : allTables()) {
    if (b.locale == AppLocale::en) continue;
    EXPECT_NE(b.table->client().loginSuccess("a@b.c"), b.table->client().loggedInAs("a@b.c"))
        << toString(b.locale);
  }
}

TEST(LocaleTables, TwoBuildsGiveDistinctTablesWithEqualTexts) {
  for (AppLocale l : availableLocales()) {
    auto a = build(l);
    auto b = build(l);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->get(), b->get());
    EXPECT_TRUE(isLoaded(l));
    for (const TextEntry& e : (*a)->localeTable().entries) {
      if (e.kind == EntryKind::kPlain) {
        EXPECT_EQ(plain(**a, e.key), plain(**b, e.key)) << e.key;
      }
    }
    EXPECT_TRUE(buildSync(l).has_value());
  }
}

}  // namespace
}  // namespace app::core::localization
