// corecli's engine-running and downloading commands as a user runs them: `run` serving a profile
// fetched from a local server (traffic through its mixed port, its API and its secret, the stop
// by SIGINT), `run` on a profile file leaving its configuration and start request behind, and
// `profile` storing a subscription with its headers once. Each test works in a temporary
// directory with servers on free loopback ports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/peers.h"
#include "base/testing/test_http_server.h"
#include "tests/process_runner.h"
#include "tests/programs.h"
#include "tests/test_files.h"

// Handed to posix_spawn so that the child inherits the test's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using ::base::testing::TestHttpServer;
using ::base::testing::TestReply;

using vex::testing::kCorecli;

using vex::testing::readFile;

using base::testing::canConnect;
using base::testing::TempDir;
using base::testing::waitFor;

// corecli running in the background with its output in files of the directory.
class Background {
 public:
  // Starts the process and returns without waiting for it to be ready; callers poll out() for a
  // line that shows it is. Only a failed start throws.
  Background(const std::vector<std::string>& args, const std::string& dir)
      : out_(dir + "/stdout.txt"), err_(dir + "/stderr.txt") {
    std::vector<std::string> argv{kCorecli};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    // The pointers refer to the strings inside argv, so they are collected only once argv is
    // complete; a later insertion could move the strings and leave them dangling. The null pointer
    // added next ends the list, as posix_spawn requires.
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child carries out these actions in the order they were added, so both output files are
    // opened before it changes directory.
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    int rc = posix_spawn(&pid_, kCorecli.c_str(), &fa, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns its error code and does not report through errno, hence the test of rc.
    if (rc != 0) throw std::runtime_error("cannot start corecli");
  }
  // Ends a process still alive when a failed assertion leaves the test early, then waits for it so
  // that no zombie remains. Once running() has collected the exit, pid_ is -1 and nothing is sent.
  ~Background() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Reads the file afresh on each call, so repeated calls see the output grow while the process
  // runs.
  std::string out() const { return readFile(out_); }
  std::string err() const { return readFile(err_); }
  // Looks without blocking: waitpid with WNOHANG returns 0 while the child lives and its pid once
  // it has ended. A child can be collected only once, so the status is saved at that moment and
  // later calls answer from pid_.
  bool running() {
    if (pid_ <= 0) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return false;
    }
    return true;
  }
  void signal(int sig) { kill(pid_, sig); }
  // The exit status once the process has ended; -1 when killed by a signal, -2 when still alive.
  int waitExit(std::chrono::milliseconds limit = 20s) {
    // It is the polling of running() that collects the process and fills status_, so status_ is
    // read only after the wait has succeeded.
    if (!waitFor([&] { return !running(); }, limit)) return -2;
    return status_;
  }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  // Stays at -2, the same value waitExit() uses for a process still alive, until running()
  // collects the exit.
  int status_ = -2;
};

using base::testing::freePort;

// Runs curl and returns the HTTP status, storing the body if asked. The -w option prints a newline
// and the status after the body, so a reply of {} with status 200 arrives as "{}", newline, "200".
// The result is -1 when curl gives no such output, and 0 when it got no response, as it then
// prints 000.
int curlStatus(const std::vector<std::string>& args, std::string* body = nullptr) {
  // The --noproxy option takes precedence over a no_proxy environment variable, which could
  // otherwise send loopback requests round the proxy given with -x.
  std::string cmd = "curl -sS --noproxy '' --max-time 10 -o /dev/stdout -w '\\n%{http_code}'";
  // Single quotes keep the shell from acting on characters such as the & in a query string. An
  // argument must therefore not contain a single quote itself.
  for (const auto& a : args) cmd += " '" + a + "'";
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  // Searching from the end finds the newline that -w added, even when the body has newlines of its
  // own.
  size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return -1;
  if (body != nullptr) *body = out.substr(0, nl);
  return std::atoi(out.c_str() + nl + 1);
}

TEST(CorecliRun, ServesAFetchedProfileUntilInterrupted) {
  TempDir dir;
  TestHttpServer server;
  server.set("/page", TestReply{200, {}, "through the engine"});
  server.set("/cfg", TestReply{200, {}, R"({"outbounds": [{"type": "direct", "tag": "out"}]})"});
  const uint16_t mixed = freePort(), api = freePort(), dns = freePort();
  // The settings file moves every port the run opens to free ones.
  dir.write("settings.json", R"({"execute-config-as-is": true, "log-level": "warn",
      "mixed-port": )" + std::to_string(mixed) +
                                 R"(, "local-dns-port": )" + std::to_string(dns) +
                                 R"(, "web-secret": "right-secret-1"})");
  Background run(
      {"run", "-c", server.url("/cfg"), "-d", "settings.json", "--api-port", std::to_string(api)},
      dir.path());
  // The wait also ends when the process dies, so a failed start is reported at once and not after
  // 20 seconds. The running() check that follows tells the two outcomes apart.
  ASSERT_TRUE(waitFor(
      [&] {
        return run.out().find("Waiting for CTRL+C to stop") != std::string::npos || !run.running();
      },
      20s))
      << run.out() << run.err();
  ASSERT_TRUE(run.running()) << run.out() << run.err();
  EXPECT_NE(run.out().find("Refresh interval: 0"), std::string::npos) << run.out();
  // Both streams are searched, since a secret could leak through a log line as easily as through
  // normal output.
  EXPECT_EQ((run.out() + run.err()).find("right-secret-1"), std::string::npos)
      << "the secret is never printed in full";

  const std::string page = server.url("/page");
  // Both protocols go to the same port, which has to recognise each from what the client sends.
  for (const std::string proxy : {"http://127.0.0.1:", "socks5h://127.0.0.1:"}) {
    std::string body;
    EXPECT_EQ(curlStatus({"-x", proxy + std::to_string(mixed), page}, &body), 200) << proxy;
    EXPECT_EQ(body, "through the engine") << proxy;
  }

  const std::string apiUrl = "http://127.0.0.1:" + std::to_string(api) + "/version";
  // No secret and a wrong one must be refused alike; the third request shows that the 401 comes
  // from the secret and not from the path.
  EXPECT_EQ(curlStatus({apiUrl}), 401);
  EXPECT_EQ(curlStatus({"-H", "Authorization: Bearer wrong-secret", apiUrl}), 401);
  EXPECT_EQ(curlStatus({"-H", "Authorization: Bearer right-secret-1", apiUrl}), 200);

  run.signal(SIGINT);
  // The exit is awaited before the ports are probed, because a process still shutting down may
  // hold them.
  EXPECT_EQ(run.waitExit(), 0) << run.out() << run.err();
  EXPECT_NE(run.out().find("CTRL+C recived-->stopping"), std::string::npos) << run.out();
  EXPECT_FALSE(canConnect(mixed)) << "the mixed port is free again";
  EXPECT_FALSE(canConnect(api)) << "the API port is free again";
}

// A dashboard's group test repeated against a run: a selector over two shadowsocks servers that
// refuse every connection. Each request gets a whole answer (no member has a delay) and the run
// lives on until it is interrupted.
TEST(CorecliRun, GroupDelayAnswersEveryRepeatedRequest) {
  TempDir dir;
  TestHttpServer server;
  server.set("/generate_204", TestReply{204, {}, ""});
  auto shadowsocks = [](const std::string& tag) {
    // Port 9 on loopback normally has no listener, so a connection is refused immediately and does
    // not wait for a timeout.
    return nlohmann::json{{"type", "shadowsocks"},   {"tag", tag},
                          {"server", "127.0.0.1"},   {"server_port", 9},
                          {"method", "aes-128-gcm"}, {"password", "pw-" + tag}};
  };
  // In nlohmann's brace syntax a list becomes an object only if every element is a pair that
  // starts with a string. That is why {"a", "b"} remains an array of two tags, and the outer list
  // an array of three outbounds.
  dir.write("profile.json",
            nlohmann::json{{"outbounds",
                            {{{"type", "selector"}, {"tag", "select"}, {"outbounds", {"a", "b"}}},
                             shadowsocks("a"),
                             shadowsocks("b")}}}
                .dump());
  // Both DNS addresses point at a loopback port, so the run does not depend on a resolver outside
  // the machine.
  const std::string dns = "udp://127.0.0.1:" + std::to_string(freePort());
  dir.write("settings.json", nlohmann::json{{"log-level", "warn"},
                                            {"region", "other"},
                                            {"mixed-port", freePort()},
                                            {"local-dns-port", freePort()},
                                            {"tproxy-port", freePort()},
                                            {"remote-dns-address", dns},
                                            {"direct-dns-address", dns},
                                            {"connection-test-url", server.url("/generate_204")},
                                            {"web-secret", "S"}}
                                 .dump());
  const uint16_t api = freePort();
  Background run({"run", "-c", "profile.json", "-d", "settings.json", "--full-config",
                  "--web-secret", "S", "--api-port", std::to_string(api)},
                 dir.path());
  ASSERT_TRUE(waitFor(
      [&] {
        return run.out().find("Waiting for CTRL+C to stop") != std::string::npos || !run.running();
      },
      20s))
      << run.out() << run.err();
  // The delay test may take 2000 ms, well inside the 10 seconds curlStatus() allows, so a slow
  // group test is answered by the API before curl gives up.
  const std::string target = "http://127.0.0.1:" + std::to_string(api) +
                             "/group/select/delay?timeout=2000&url=" + server.url("/generate_204");
  for (int i = 0; i < 8; ++i) {
    std::string body;
    // ASSERT stops at the first bad answer, and the message says which of the eight requests it
    // was, which separates a failure on first use from one that needs repetition.
    ASSERT_EQ(curlStatus({"-H", "Authorization: Bearer S", target}, &body), 200)
        << "request " << i << "\n"
        << run.err();
    EXPECT_EQ(body, "{}") << "request " << i;
  }
  // Checked before the signal, so that a run which died after its last answer is not mistaken for
  // one that was interrupted.
  ASSERT_TRUE(run.running()) << run.err();
  run.signal(SIGINT);
  EXPECT_EQ(run.waitExit(), 0) << run.out() << run.err();
}

TEST(CorecliRun, FailuresExitWithStatusOne) {
  TempDir dir;
  TestHttpServer server;
  server.set("/404", TestReply{404, {}, "{}"});
  dir.write("broken.json", R"({"outbounds": [{"type": "no-such-kind"}]})");
  dir.write("good.json", R"({"outbounds": [{"type": "direct", "tag": "out"}]})");
  // A mixed port that is taken: the engine cannot start.
  dir.write("taken.json", R"({"execute-config-as-is": true, "mixed-port": )" +
                              std::to_string(server.port()) + "}");
  struct Case {
    std::vector<std::string> args;
    std::string errHas;
  };
  // Each case fails at a different point: fetching, reading, checking the profile, reading the
  // settings, opening a port, or parsing the command line. With both a broken profile and a
  // missing settings file, the error must name the settings file. The instance command is given
  // its JSON directly as the value of -c.
  const Case cases[] = {
      {{"run", "-c", server.url("/404")}, "unexpected response status: 404"},
      {{"run", "-c", "missing.json"}, "failed to read config file"},
      {{"run", "-c", "broken.json"}, "no-such-kind"},
      {{"run", "-c", "broken.json", "-d", "missing-settings.json"}, "missing-settings.json"},
      {{"run", "-c", "good.json", "-d", "taken.json", "--api-port", std::to_string(freePort())},
       "Address already in use"},
      {{"run"}, "config"},
      {{"instance", "-c", R"({"outbounds": [{"type": "no-such-kind"}]})"}, "no-such-kind"},
  };
  for (const auto& c : cases) {
    auto r = vex::testing::runProcess(kCorecli, c.args, dir.path());
    EXPECT_EQ(r.exitStatus, 1) << c.args.back() << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << c.args.back() << ": " << r.err;
  }
}

// The settings table's records as the core stores them: the key is the setting's name as JSON,
// the value a JSON record whose "Value" is the setting's text.
std::map<std::string, std::string> settingsRecords(const std::filesystem::path& table) {
  leveldb::DB* raw = nullptr;
  leveldb::Status opened = leveldb::DB::Open(leveldb::Options(), table.string(), &raw);
  if (!opened.ok()) {
    // ADD_FAILURE records the failure and lets the function return an empty map; the ASSERT macros
    // work only in functions returning void.
    ADD_FAILURE() << opened.ToString();
    return {};
  }
  std::unique_ptr<leveldb::DB> db(raw);
  std::map<std::string, std::string> out;
  // Declared after db and so destroyed before it, as LevelDB requires of its iterators.
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    auto record = nlohmann::json::parse(it->value().ToString());
    // The stored key includes its JSON quotes; parsing it yields the bare name used for look-ups.
    // A record without "Value" makes at() throw, which fails the test.
    out[nlohmann::json::parse(it->key().ToString()).get<std::string>()] =
        record.at("Value").get<std::string>();
  }
  return out;
}

// Keeps just the permission bits. A file that cannot be examined gives 0, which can never pass for
// the expected 0600.
unsigned fileMode(const std::filesystem::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// A profile file on the conversion path, the way a user runs it: the run answers on its mixed
// port, and once stopped has written the engine's configuration and its start request to the
// settings table; a second run in the same directory writes the same again. A settings table that
// cannot be opened is reported and costs only the start request's records.
TEST(CorecliRun, AProfileRunWritesItsConfigurationAndStartRequest) {
  TempDir dir;
  const uint16_t mixed = freePort();
  const std::string dns = "udp://127.0.0.1:" + std::to_string(freePort());
  dir.write("profile.json",
            R"({"outbounds": [{"type": "shadowsocks", "tag": "only", "server": "127.0.0.1",
                "server_port": )" +
                std::to_string(freePort()) +
                R"(, "method": "aes-128-gcm", "password": "run-test-password"}]})");
  // Every port and address the options name is a loopback one.
  dir.write("settings.json",
            nlohmann::json{{"region", "other"},
                           {"mixed-port", mixed},
                           {"local-dns-port", freePort()},
                           {"tproxy-port", freePort()},
                           {"clash-api-port", freePort()},
                           {"remote-dns-address", dns},
                           {"direct-dns-address", dns},
                           {"connection-test-url",
                            "http://127.0.0.1:" + std::to_string(freePort()) + "/generate_204"}}
                .dump());
  // Picked once and reused by every run, like the ports in the settings file: the written
  // configurations are compared byte for byte, and a new port could make them differ.
  const std::string api = std::to_string(freePort());
  const std::filesystem::path config = dir / "data/current-config.json";
  const std::filesystem::path table = dir / "data/AppSettings.db";
  // One complete cycle: start, wait until ready, probe the port, interrupt, check the exit. An
  // ASSERT in here returns from the lambda only, and SCOPED_TRACE adds the label to its message so
  // that the three runs can be told apart.
  auto runOnce = [&](const char* label) {
    SCOPED_TRACE(label);
    Background run({"run", "-c", "profile.json", "-d", "settings.json", "--api-port", api},
                   dir.path());
    ASSERT_TRUE(waitFor(
        [&] {
          return run.out().find("Waiting for CTRL+C to stop") != std::string::npos ||
                 !run.running();
        },
        20s))
        << run.out() << run.err();
    EXPECT_TRUE(canConnect(mixed)) << run.out() << run.err();
    run.signal(SIGINT);
    ASSERT_EQ(run.waitExit(), 0) << run.out() << run.err();
    // A LevelDB table is a directory, so a regular file at this path occurs only in the last run.
    // That run must report the failed open and still have exited with 0.
    if (std::filesystem::is_regular_file(table)) {
      EXPECT_NE(run.err().find("Failed attempt 0 to initialize the database"), std::string::npos)
          << run.err();
    }
  };

  runOnce("first run");
  ASSERT_TRUE(std::filesystem::exists(config));
  // Owner-only access, since the profile behind this configuration carries a server password.
  EXPECT_EQ(fileMode(config), 0600u);
  const std::string firstConfig = readFile(config);
  auto inbounds = nlohmann::json::parse(firstConfig).at("inbounds");
  EXPECT_TRUE(std::any_of(inbounds.begin(), inbounds.end(), [&](const nlohmann::json& in) {
    // value() supplies a default for an absent field, so an inbound without a listen_port merely
    // fails to match and does not throw.
    return in.value("type", "") == "mixed" && in.value("listen_port", 0) == mixed;
  })) << inbounds.dump();
  // The start request is stored in these files, so each of them needs the same owner-only mode as
  // the configuration.
  for (const auto& file : std::filesystem::directory_iterator(table)) {
    EXPECT_EQ(fileMode(file.path()), 0600u) << file.path();
  }
  const auto firstRecords = settingsRecords(table);
  // Fatal, because the at() calls further down would throw on a missing record.
  ASSERT_EQ(firstRecords.count("lastStartRequestContent"), 1u);
  EXPECT_EQ(firstRecords.at("lastStartRequestPath"), "");
  EXPECT_EQ(firstRecords.at("lastStartRequestName"), "");
  EXPECT_EQ(firstRecords.count("CoreSettingsJson"), 0u) << "a run stores no core settings";
  auto content = nlohmann::json::parse(firstRecords.at("lastStartRequestContent"));
  // The inbounds of the start request must equal those in the configuration file, while for the
  // outbounds only the number is compared.
  EXPECT_EQ(content.at("inbounds"), inbounds);
  EXPECT_EQ(content.at("outbounds").size(),
            nlohmann::json::parse(firstConfig).at("outbounds").size());

  runOnce("second run");
  // Equal bytes mean that building the configuration gives the same result each time, with no
  // timestamp, random value or changing order in it.
  EXPECT_EQ(readFile(config), firstConfig);
  EXPECT_EQ(settingsRecords(table), firstRecords);

  // The table's directory makes way for a text file of the same name, which LevelDB cannot open.
  // The configuration is deleted too, so finding it again proves that the last run wrote it.
  std::filesystem::remove_all(table);
  std::filesystem::remove(config);
  dir.write("data/AppSettings.db", "not a database");
  runOnce("a table that cannot be opened");
  EXPECT_EQ(readFile(config), firstConfig);
  // The run must leave a file it cannot use as it found it and not replace it with a new database.
  EXPECT_EQ(readFile(table), "not a database");
}

TEST(CorecliProfile, StoresASubscriptionOnce) {
  TempDir dir;
  TestHttpServer server;
  // Each header has a visible effect below. The interval of 12 hours becomes 12 * 3600 * 1000 =
  // 43200000 milliseconds, and the file name loses its ../../ and leaves the name Office.
  server.set("/sub", TestReply{200,
                               {{"subscription-userinfo", "upload=1; download=2; total=30"},
                                {"profile-update-interval", "12"},
                                {"content-disposition", "attachment; filename=\"../../Office\""}},
                               R"({"outbounds": [{"type": "direct", "tag": "out"}]})"});
  const std::string url = server.url("/sub?token=private-token");
  auto first = vex::testing::runProcess(kCorecli, {"profile", url}, dir.path());
  ASSERT_EQ(first.exitStatus, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("res="), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("name:\"Office\""), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("update_interval:43200000"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("total:30"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("Error! <nil>"), std::string::npos) << first.out;
  EXPECT_EQ(first.out.find("private-token"), std::string::npos) << "the URL is printed masked";

  auto second = vex::testing::runProcess(kCorecli, {"profile", url}, dir.path());
  ASSERT_EQ(second.exitStatus, 0) << second.out << second.err;
  // The count covers both runs and is kept under the path without the query, so 1 means that the
  // second run made no request.
  EXPECT_EQ(server.count("/sub"), 1u) << "a stored URL is not fetched again";
  // Takes the 36 characters after id:" from the printed profile, 36 being the length of a UUID in
  // text form. Without an id in the output the result is empty.
  auto id = [](const std::string& out) {
    size_t at = out.find("id:\"");
    return at == std::string::npos ? std::string() : out.substr(at + 4, 36);
  };
  // Without this check, two outputs that both lack an id would compare equal on the next line.
  EXPECT_FALSE(id(first.out).empty()) << first.out;
  EXPECT_EQ(id(second.out), id(first.out));
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "data/profiles")) {
    // The file is named after the printed id, so a second profile stored for the same URL would
    // show up as another file here.
    EXPECT_EQ(e.path().filename().string(), id(first.out) + ".info");
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST(CorecliProfile, FailuresExitWithStatusOne) {
  TempDir dir;
  TestHttpServer server;
  // The body is a valid profile, so the status alone can be the reason for refusing it.
  server.set("/500", TestReply{500, {}, R"({"outbounds": [{"type": "direct", "tag": "out"}]})"});
  struct Case {
    std::vector<std::string> args;
    std::string errHas;
  };
  // The ftp URL points at a port that does accept connections, so the refusal has to come from the
  // scheme. Names under .invalid are reserved and never resolve, so the case with two URLs cannot
  // reach a real host.
  const Case cases[] = {
      {{"profile", server.url("/500")}, "unexpected response status: 500"},
      {{"profile", "ftp://127.0.0.1:" + std::to_string(server.port()) + "/sub"},
       "only http and https"},
      {{"profile"}, "the profile URL is missing"},
      {{"profile", "http://a.invalid/1", "http://a.invalid/2"}, "not expected"},
  };
  for (const auto& c : cases) {
    auto r = vex::testing::runProcess(kCorecli, c.args, dir.path());
    EXPECT_EQ(r.exitStatus, 1) << c.args.back() << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << c.args.back() << ": " << r.err;
  }
  // Looked at once after the loop, which is enough because all four cases ran in the same
  // directory.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data/profiles/")) << "nothing was stored";
}

}  // namespace
