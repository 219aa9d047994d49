// The standalone fake of the service's client API: what whole-process tests rely on, driven over
// loopback with curl.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/testing/test_paths.h"
#include "tests/fake_service_process.h"

namespace {

// curl's output: the response headers (with -i) and body.
std::string curl(const std::string& args) {
  std::string out;
  FILE* p = ::popen(("curl -s -i --max-time 10 " + args).c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string bodyOf(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

TEST(FakeServiceProgram, ServesASessionItsSubscriptionAndScriptedReplies) {
  std::string config = ::testing::TempDir() + "/fake-service.json";
  std::ofstream(config) << R"({"accounts":[{"email":"a@b.c","password":"pw","user_id":"7"}],
      "subscription":"{\"outbounds\":[]}"})";
  vex::testing::FakeServiceProcess fake(::base::testing::built(VEX_FAKE_SERVICE), config);
  std::string api = fake.value("api_url");
  ASSERT_EQ(api.rfind("http://127.0.0.1:", 0), 0u) << api;
  ASSERT_FALSE(fake.value("web_host").empty());
  std::string key = "-H 'X-Client-Token: FakeClientKey0123456789abcdefABC' ";

  auto login = curl(key +
                    "-H 'Content-Type: application/json' -d "
                    "'{\"email\":\"a@b.c\",\"password\":\"pw\",\"version\":\"1.0.0\"}' " +
                    api + "login");
  ASSERT_NE(login.find("Set-Cookie: api_sid="), std::string::npos) << login;
  auto sid = login.substr(login.find("api_sid="));
  sid = sid.substr(0, sid.find(';'));
  auto data = nlohmann::json::parse(bodyOf(login));
  EXPECT_EQ(data["ret"], 1);
  EXPECT_EQ(data["data"]["user_id"], "7");

  auto link =
      nlohmann::json::parse(bodyOf(curl(key + "-b '" + sid + "' " + api + "subscribe_link")));
  std::string relative = link["data"]["subscribe_url"];
  EXPECT_EQ(bodyOf(curl(fake.value("web_host") + relative + "/singbox")), R"({"outbounds":[]})");

  // A scripted answer, once, then the fake's own logic again.
  curl("-d '{\"call\":\"keepalive\",\"status\":401,\"body\":\"{}\"}' " + fake.value("web_host") +
       "/_fake/reply");
  EXPECT_NE(curl(key + "-b '" + sid + "' -d '{}' " + api + "keepalive").find(" 401 "),
            std::string::npos);
  EXPECT_NE(curl(key + "-b '" + sid + "' -d '{}' " + api + "keepalive").find(" 200 "),
            std::string::npos);
  // The wrong client key is refused with its code.
  EXPECT_NE(bodyOf(curl("-d '{}' " + api + "login")).find("client.unauthorizedClient"),
            std::string::npos);

  auto requests = nlohmann::json::parse(bodyOf(curl(fake.value("web_host") + "/_fake/requests")));
  ASSERT_GE(requests.size(), 5u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["target"], "/user/api/v1/login");
}

}  // namespace
