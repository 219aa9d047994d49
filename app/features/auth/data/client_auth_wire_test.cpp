#include "app/features/auth/data/client_auth_wire.h"

#include <gtest/gtest.h>

#include <limits>
#include <type_traits>

#include "app/features/auth/data/client_api_envelope.h"
#include "app/features/auth/data/client_api_log.h"
#include "app/features/auth/data/session_messages.h"

namespace app::features::auth {
namespace {

using nlohmann::json;

TEST(ClientApiEnvelope, RetFormsAndPayload) {
  struct Case {
    const char* body;
    bool ok;
    const char* payloadOrMsg;
  } cases[] = {
      {R"({"ret":"1","data":{"a":1}})", true, R"({"a":1})"},
      {R"({"ret":1.0,"data":{"a":1}})", true, R"({"a":1})"},
      {R"({"data":{"a":1}})", true, R"({"a":1})"},
      {R"({"ret":1,"data":[1,2]})", true, R"({"data":[1,2],"ret":1})"},
      {R"({"x":2})", true, R"({"x":2})"},
      {"null", true, "{}"},
      {R"({"ret":0,"msg":"client.sessionKickout"})", false, "client.sessionKickout"},
      {R"({"ret":0})", false, ""},
      {R"({"ret":"0","msg":7})", false, "7"},
  };
  for (auto& c : cases) {
    auto r = unwrapEnvelope(json::parse(c.body));
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(*r, json::parse(c.payloadOrMsg)) << c.body;
    } else {
      EXPECT_EQ(r.error().msg.value_or(""), c.payloadOrMsg) << c.body;
    }
  }
}

TEST(SessionMessages, TheNineCodesOnly) {
  for (const char* code :
       {"client.networkChanged", "client.sessionVerificationRequired", "client.sessionExpired",
        "client.sessionInvalidtryagain", "client.sessionInvalidTryAgain", "client.sessionInvalid",
        "client.sessionKickout", "client.loginRequired", "client.accoundBanned",
        "  client.sessionExpired "}) {
    EXPECT_TRUE(isSessionInvalidMessage(std::string(code))) << code;
  }
  for (const char* code : {"client.ipLimitReached", "client.accountDisabled",
                           "client.SessionExpired", "", "   ", "client.invalidCredentials"}) {
    EXPECT_FALSE(isSessionInvalidMessage(std::string(code))) << code;
  }
  EXPECT_FALSE(isSessionInvalidMessage(std::nullopt));
}

TEST(ClientApiLog, CredentialsAreMaskedWhole) {
  tk::http::Headers h;
  h.add("Content-Type", "application/json");
  h.add("X-Client-Token", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
  h.add("Cookie", "api_sid=abcdefghijkl; api_uid=42");
  EXPECT_EQ(maskedHeadersText(h),
            "{Content-Type: application/json, X-Client-Token: ***, Cookie: ***}");

  json body = {{"email", "a@b.c"}, {"password", "hunter2hunter2"}};
  EXPECT_EQ(requestBodyText(body), R"({"email":"a@b.c","password":"***"})");
  EXPECT_EQ(requestBodyText(json::object()), "<empty>");
  EXPECT_EQ(requestBodyText(nullptr), "<empty>");

  // Subscription and invite links are bearer credentials wherever they sit in an answer.
  json answer = {{"ret", 1},
                 {"data",
                  {{"subscribe_url", "https://h/sub/SECRETTOKEN"},
                   {"user", {{"invite_url", "https://h/r/SECRET"}}},
                   {"list", {{{"subscribe_link", "/sub/SECRET"}}}}}}};
  auto text = answerBodyText(answer);
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("subscribe_url":"***")"), std::string::npos) << text;
}

TEST(ClientAuthWire, Numbers) {
  EXPECT_EQ(parseApiInt(json(42)), 42);
  EXPECT_EQ(parseApiInt(json(41.6)), 42);
  EXPECT_EQ(parseApiInt(json("17")), 17);
  EXPECT_EQ(parseApiInt(json("17x")), std::nullopt);
  EXPECT_EQ(parseApiInt(json(true)), std::nullopt);
  EXPECT_EQ(parseApiTimestamp(json("0")), std::nullopt);
  EXPECT_EQ(parseApiTimestamp(json(-5)), std::nullopt);
  EXPECT_EQ(parseApiTimestamp(json(99.6)), Time(std::chrono::seconds(100)));
}

TEST(ClientAuthWire, Dates) {
  EXPECT_EQ(parseApiDate(json("2024-03-01T08:00:00Z")), Time(std::chrono::seconds(1709280000)));
  EXPECT_EQ(parseApiDate(json("2024-03-01T10:00:00+02:00")),
            Time(std::chrono::seconds(1709280000)));
  EXPECT_EQ(parseApiDate(json(1709280000)), Time(std::chrono::seconds(1709280000)));
  EXPECT_TRUE(parseApiDate(json("2024-03-01")).has_value());
  EXPECT_EQ(parseApiDate(json("")), std::nullopt);
  EXPECT_EQ(parseApiDate(json(1.5)), std::nullopt);
  EXPECT_EQ(parseApiDate(json("yesterday")), std::nullopt);
}

TEST(ClientAuthWire, SecondsPastTheClockRangeAreNoTime) {
  // The system clock counts nanoseconds: it holds 2262-04-11T23:47:16.854775807Z at the most.
  static_assert(std::is_same_v<Time::duration, std::chrono::nanoseconds>);
  constexpr std::int64_t kLargest = 9'223'372'036;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  using std::chrono::seconds;
  struct Case {
    json value;
    std::optional<Time> timestamp;
    std::optional<Time> date;
  } cases[] = {
      {json(0), std::nullopt, Time{}},
      {json(-1), std::nullopt, Time(seconds(-1))},
      {json(kLargest), Time(seconds(kLargest)), Time(seconds(kLargest))},
      {json(kLargest + 1), std::nullopt, std::nullopt},
      {json(-kLargest), std::nullopt, Time(seconds(-kLargest))},
      {json(-kLargest - 1), std::nullopt, std::nullopt},
      {json(kMax), std::nullopt, std::nullopt},
      {json(kMin), std::nullopt, std::nullopt},
      {json(std::numeric_limits<std::uint64_t>::max()), std::nullopt, std::nullopt},
      {json(std::to_string(kLargest + 1)), std::nullopt, std::nullopt},
      {json(9.3e9), std::nullopt, std::nullopt},
  };
  for (auto& c : cases) {
    EXPECT_EQ(parseApiTimestamp(c.value), c.timestamp) << c.value.dump();
    EXPECT_EQ(parseApiDate(c.value), c.date) << c.value.dump();
  }

  // The same edge as a date text, where the fraction counts too.
  EXPECT_EQ(parseApiDate(json("2262-04-11T23:47:16Z")), Time(seconds(kLargest)));
  EXPECT_EQ(parseApiDate(json("2262-04-11T23:47:16.854775Z")),
            Time(seconds(kLargest)) + std::chrono::microseconds(854775));
  for (const char* text : {"2262-04-11T23:47:16.854776Z", "2262-04-11T23:47:17Z", "9999-12-31",
                           "0001-01-01T00:00:00Z"}) {
    EXPECT_EQ(parseApiDate(json(text)), std::nullopt) << text;
  }
}

TEST(ClientAuthWire, SessionCookieFromSetCookie) {
  tk::http::Headers h;
  h.add("Set-Cookie", "api_sid=abc; Path=/; HttpOnly");
  h.add("Set-Cookie", "lang=en");
  h.add("set-cookie", "=api_x=1; api_y=2");
  h.add("Set-Cookie", " api_uid=42 ");
  EXPECT_EQ(extractSessionCookie(h), "api_sid=abc; api_uid=42");
  tk::http::Headers none;
  none.add("Set-Cookie", "lang=en");
  EXPECT_EQ(extractSessionCookie(none), std::nullopt);
}

TEST(ClientAuthWire, SubscribeLinkForms) {
  const std::string api = "https://api.test/user/api/v1/";
  struct Case {
    const char* link;
    const char* core;
    const char* want;
  } cases[] = {
      {"/sub/tok", "singbox", "https://api.test/user/api/v1/sub/tok/singbox"},
      {"sub/tok/", "singbox", "https://api.test/user/api/v1/sub/tok/singbox"},
      {"https://s.test/sub/tok/SingBox", "singbox", "https://s.test/sub/tok/singbox"},
      {"https://s.test/sub/tok/clash-meta", "singbox", "https://s.test/sub/tok/singbox"},
      {"https://s.test/sub/tok/xray", "sing-box", "https://s.test/sub/tok/singbox"},
      {"https://s.test/sub/tok?flag=1#top", "singbox", "https://s.test/sub/tok/singbox?flag=1#top"},
      {"https://s.test", "singbox", "https://s.test/singbox"},
      {"https://u:p@s.test:8443/a", "singbox", "https://u:p@s.test:8443/a/singbox"},
      {"  https://s.test/a  ", "clashmeta", "https://s.test/a/clash"},
      {"https://s.test/a", "", "https://s.test/a"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(resolveSubscribeUrl(std::string(c.link), api, c.core), c.want) << c.link;
  }
  EXPECT_EQ(resolveSubscribeUrl(std::string(""), api, "singbox"), std::nullopt);
  EXPECT_EQ(resolveSubscribeUrl(std::nullopt, api, "singbox"), std::nullopt);
  EXPECT_EQ(normalizeCoreToken(" Clash_Meta "), "clash");
  EXPECT_EQ(normalizeCoreToken("Other"), "other");
}

}  // namespace
}  // namespace app::features::auth
