// DNS rules on the program and user behind a query, end to end: dig asks a direct inbound on
// loopback whose queries the route hands to the DNS side, over UDP and TCP; a rule on the program
// (by name, path or path pattern) or its user answers one random address, and every other query
// gets the other one from the final server. A renamed copy of dig tells the programs apart.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <random>

#include "base/testing/peers.h"
#include "base/testing/temp_dir.h"
#include "engine/box.h"
#include "engine/testing/box_config.h"

namespace engine::route {
namespace {

using base::testing::run;
using nlohmann::json;

std::string randomAddress(std::mt19937& random) {
  std::uniform_int_distribution<int> octet(1, 254);
  return "10." + std::to_string(octet(random)) + "." + std::to_string(octet(random)) + "." +
         std::to_string(octet(random));
}

TEST(ProcessDnsEndToEnd, AProgramsQueriesTakeTheRuleOfItsProgramOrUser) {
  if (!base::testing::programExists("dig")) GTEST_SKIP() << "needs dig";
  base::testing::TempDir dir("process-dns");
  const std::string copy = (dir.path() / "resolve-through").string();
  ASSERT_EQ(run("cp \"$(command -v dig)\" " + copy).status, 0);
  std::mt19937 random{std::random_device{}()};
  const std::string ruled = randomAddress(random);
  std::string other = randomAddress(random);
  while (other == ruled) other = randomAddress(random);
  const uint32_t uid = ::getuid();
  const passwd* pw = ::getpwuid(uid);
  ASSERT_NE(pw, nullptr);
  const std::string userName = pw->pw_name;

  struct Case {
    const char* name;
    json matchers;
    std::string program;
    bool tcp;
    bool ruleAnswers;
  } cases[] = {
      {"name, the copy", {{"process_name", "resolve-through"}}, copy, false, true},
      {"name, dig itself", {{"process_name", "resolve-through"}}, "dig", false, false},
      {"name, the copy over tcp", {{"process_name", "resolve-through"}}, copy, true, true},
      {"name, dig itself over tcp", {{"process_name", "resolve-through"}}, "dig", true, false},
      {"path", {{"process_path", copy}}, copy, false, true},
      {"path pattern", {{"process_path_regex", "/resolve-[a-z]+$"}}, copy, false, true},
      {"path pattern, dig itself",
       {{"process_path_regex", "/resolve-[a-z]+$"}},
       "dig",
       false,
       false},
      {"user id", {{"user_id", {uid}}}, "dig", false, true},
      {"another user id", {{"user_id", {uid + 1}}}, "dig", false, false},
      {"user name", {{"user", {userName}}}, "dig", true, true},
      {"logical, name and user",
       {{"type", "logical"},
        {"mode", "and"},
        {"rules", {{{"process_name", "resolve-through"}}, {{"user_id", {uid}}}}}},
       copy,
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = base::testing::freePort();
    json rule = c.matchers;
    rule["action"] = "predefined";
    rule["answer"] = {"who.test. 60 IN A " + ruled};
    auto box = Box::create(engine::testing::configFrom(
        {{"log", {{"level", "warn"}}},
         {"inbounds",
          {{{"type", "direct"},
            {"tag", "dns-in"},
            {"listen", "127.0.0.1"},
            {"listen_port", port}}}},
         {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
         {"dns",
          {{"servers",
            {{{"type", "hosts"}, {"tag", "hosts"}, {"predefined", {{"who.test", other}}}}}},
           {"rules", {rule}},
           {"final", "hosts"}}},
         {"route", {{"rules", {{{"inbound", {"dns-in"}}, {"action", "hijack-dns"}}}}}}}));
    box->start();
    auto r = run(c.program + " @127.0.0.1 -p " + std::to_string(port) +
                 " who.test A +short +tries=1 +time=10" + (c.tcp ? " +tcp" : ""));
    box->close();
    ASSERT_EQ(r.status, 0);
    std::string answer = r.out;
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == ' ')) answer.pop_back();
    EXPECT_EQ(answer, c.ruleAnswers ? ruled : other);
  }
}

}  // namespace
}  // namespace engine::route
