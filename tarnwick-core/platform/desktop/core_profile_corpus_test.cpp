// A small corpus of real-world profiles (tarnwick-core/config/testdata/corpus, sources in its
// SOURCE file) through the real core in a private network namespace, with the default options
// on the path the app takes for each kind: engine JSON as it is, a YAML subscription through the
// conversion. Each valid one starts; each broken one fails with its message. Where the server
// the profile chooses is one the engine runs, the fixture's placeholder server becomes a real
// shadowsocks server on loopback, and a random file from a web server at an address no rule of
// the profile sends direct arrives through it intact; with that server stopped, it does not.
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/peers.h"
#include "base/testing/test_paths.h"
#include "tarnwick-core/testing/core_library.h"

namespace tarnwick {
namespace {

using base::testing::freePort;
using base::testing::run;

const std::string kCorpus = ::base::testing::sourceDir() + "/tarnwick-core/config/testdata/corpus/";

struct CorpusCase {
  const char* file;
  bool asIs;            // "execute-config-as-is"
  const char* refused;  // part of the start error; "" when it starts
  // The cipher of the server the profile chooses, run by the test on loopback; "" for none.
  const char* method;
  // The web server's address: one the profile's rules send to that server. As it is, a profile
  // sends what no rule takes to its own final outbound, so any address outside the private ranges
  // it sends direct will do. Through the conversion, the region design sends what no region list
  // names direct, and the service's own range goes to the chosen server.
  const char* site;
};

const CorpusCase kCorpusCases[] = {
    {"readme-profile.json", true, "", "aes-128-gcm", "203.0.113.7"},
    // Its one server runs the vision flow over utls: the instance starts (nobody serves it here).
    {"vless-template.json", true, "", "", ""},
    {"clash-proxies.yaml", false, "", "chacha20-ietf-poly1305", "10.10.34.7"},
    {"readme-profile.bad.json", true, "at line 8", "", ""},
    {"clash-template.bad.yaml", false, "unable to determine config format: JSON: ", "", ""},
    // Proxies of merged maps; the servers the engine cannot run are left out, the rest start.
    {"clash-merge-keys.yaml", false, "", "chacha20-ietf-poly1305", "10.10.34.7"},
    // A Clash subscription in JSON syntax whose chosen server is reached through another one.
    {"clash-json-syntax.json", false, "", "chacha20-ietf-poly1305", "10.10.34.7"},
    {"engine-current-members.json", true, "", "aes-256-gcm", "203.0.113.7"},
    // Dial members of the current release (a domain resolver, days in durations, an empty
    // transport) and rules by program and user.
    {"engine-dial-members.json", true, "", "aes-256-gcm", "203.0.113.7"},
    {"engine-process-rules.json", true, "", "aes-256-gcm", "203.0.113.7"},
    // Members that tune what the engine does, one profile each: the fast-fallback delay, the
    // domain resolver's TTL and client subnet, a DNS rule that accepts any address, the name of
    // an ECH configuration's record; servers with ECH over QUIC are left out, the rest start.
    {"engine-fallback-delay.json", true, "", "aes-256-gcm", "203.0.113.7"},
    {"engine-resolver-tuning.json", true, "", "aes-256-gcm", "203.0.113.7"},
    {"engine-resolver-subnet.json", true, "", "aes-256-gcm", "203.0.113.7"},
    {"engine-dns-accept-any.json", true, "", "aes-256-gcm", "203.0.113.7"},
    {"engine-ech-query-name.json", true, "", "aes-256-gcm", "203.0.113.7"},
    {"engine-quic-ech.json", true, "", "aes-256-gcm", "203.0.113.7"},
    // Clash forms: a hysteria2 server hopping over ports, browser fingerprints on the QUIC kinds,
    // "network: raw", a DNS proxy, a proxy chained through one that is left out, and seventy rule
    // providers in flow mappings with URLs.
    {"clash-port-hopping.yaml", false, "", "chacha20-ietf-poly1305", "10.10.34.7"},
    {"clash-quic-fingerprint.yaml", false, "", "chacha20-ietf-poly1305", "10.10.34.7"},
    {"clash-network-raw.yaml", false, "", "chacha20-ietf-poly1305", "10.10.34.7"},
    {"clash-dns-proxy.yaml", false, "", "chacha20-ietf-poly1305", "10.10.34.7"},
    {"clash-dialer-left-out.yaml", false, "", "chacha20-ietf-poly1305", "10.10.34.7"},
    {"clash-rule-providers.yaml", false, "", "chacha20-ietf-poly1305", "10.10.34.7"},
    // VMess and VLESS over V2Ray's HTTP/1.1 header disguise; the one inside TLS is left out.
    {"clash-network-http.yaml", false, "", "chacha20-ietf-poly1305", "10.10.34.7"},
    {"clash-providers-only.bad.yaml", false,
     "; YAML: the servers are in proxy-providers, which are not read", "", ""},
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `text` with every `from` replaced by `to`.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The fixture with its placeholder servers (port 9, password "placeholder") pointed at `port`
// with `password`, in the spellings of the engine's JSON, of Clash's YAML and of its JSON.
std::string withServer(std::string text, uint16_t port, const std::string& password) {
  const std::string p = std::to_string(port);
  text = replaceAll(std::move(text), "\"server_port\": 9,", "\"server_port\": " + p + ",");
  text = replaceAll(std::move(text), "port: 9\n", "port: " + p + "\n");
  text = replaceAll(std::move(text), "\"port\": 9,", "\"port\": " + p + ",");
  return replaceAll(std::move(text), "placeholder", password);
}

// Downloads the site's blob from `site` through the mixed port into `to`; true when curl succeeded.
bool download(uint16_t mixed, const std::string& site, uint16_t sitePort, const std::string& to) {
  return run("curl -sSf --max-time 10 -o '" + to + "' -x http://127.0.0.1:" +
             std::to_string(mixed) + " http://" + site + ":" + std::to_string(sitePort) + "/blob")
             .status == 0;
}

void corpusScenario() {
  ASSERT_TRUE(testing::enterPrivateNetwork());
  base::testing::TempDir dir;
  testing::CoreLibrary core;
  ASSERT_TRUE(core.loaded()) << dlerror();
  ASSERT_EQ(core.setup(dir.path().string(), dir.file("work"), dir.file("tmp")), "");
  const uint16_t mixed = freePort(), dns = freePort(), api = freePort();
  ASSERT_EQ(run("mkdir -p '" + dir.file("site") + "' && head -c 3000000 /dev/urandom > '" +
                dir.file("site/blob") + "'")
                .status,
            0);
  // One web server on every address the cases name, each added to loopback in this namespace.
  const uint16_t sitePort = freePort();
  std::set<std::string> sites;
  for (const auto& c : kCorpusCases) {
    if (*c.site != '\0') sites.insert(c.site);
  }
  for (const auto& address : sites) {
    ASSERT_EQ(run("ip addr add " + address + "/32 dev lo").status, 0) << address;
  }
  base::testing::Process site({"python3", "-m", "http.server", "--bind", "0.0.0.0", "--directory",
                               dir.file("site"), std::to_string(sitePort)});
  ASSERT_TRUE(base::testing::waitFor([&] {
    return run("curl -sf --max-time 2 -o /dev/null http://127.0.0.1:" + std::to_string(sitePort) +
               "/blob")
               .status == 0;
  }));
  const std::string want = base::testing::sha256OfFile(dir.file("site/blob"));
  for (const auto& c : kCorpusCases) {
    SCOPED_TRACE(c.file);
    std::string profile = kCorpus + c.file;
    std::unique_ptr<base::testing::Process> server;
    if (*c.method != '\0') {
      const uint16_t port = freePort();
      const std::string password = "corpus-" + std::to_string(port);
      server = std::make_unique<base::testing::Process>(
          std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k",
                                   password, "-m", c.method});
      ASSERT_TRUE(base::testing::waitFor([&] { return base::testing::canConnect(port); }));
      profile = dir.write(std::string("served-") + c.file,
                          withServer(readFile(kCorpus + c.file), port, password));
    }
    const nlohmann::json options = {{"execute-config-as-is", c.asIs},
                                    {"mixed-port", mixed},
                                    {"local-dns-port", dns},
                                    {"clash-api-port", api},
                                    {"log-file", dir.file("box.log")}};
    ASSERT_EQ(core.changeCoreSettings(options.dump()), "");
    const std::string result = core.start(profile);
    if (std::string(c.refused).empty()) {
      EXPECT_EQ(result, "");
      EXPECT_TRUE(base::testing::canConnect(mixed));
      if (server) {
        EXPECT_TRUE(download(mixed, c.site, sitePort, dir.file("got")));
        EXPECT_EQ(base::testing::sha256OfFile(dir.file("got")), want);
        server->stop();
        EXPECT_FALSE(download(mixed, c.site, sitePort, dir.file("got-without-server")))
            << "the download did not go through the profile's server";
      }
      EXPECT_EQ(core.stop(), "");
    } else {
      EXPECT_NE(result.find(c.refused), std::string::npos) << result;
    }
  }
}

TEST(CoreProfileCorpus, ValidProfilesStartAndBrokenOnesSayWhy) {
  if (auto why = testing::privateNetworkUnavailable(); !why.empty()) GTEST_SKIP() << why;
  testing::runInChild(corpusScenario);
}

}  // namespace
}  // namespace tarnwick
