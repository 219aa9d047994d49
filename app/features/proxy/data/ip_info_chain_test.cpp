/*
 * Checks the search for the exit's address on two levels: the plain readers (country names, JSON
 * and text answers, endpoint keys) and the cache alone, then the whole chain as the repository
 * runs it. The chain tests share a fixture that joins a fake core, a scripted DNS resolver, a
 * local HTTP server and a one-line China prefix table, and give their sources different addresses
 * so that the result tells which one answered. A test attaches its sources, scripts the replies,
 * starts a task and turns the main loop until it ends. The chain's time limits run on a virtual
 * clock, so a hung source is given up only once a test advances it.
 */
#include "app/features/proxy/data/ip_info_chain.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/core/testing/scripted_resolver.h"
#include "app/core/testing/test_support.h"
#include "app/features/proxy/data/proxy_repository.h"
#include "app/singbox/ffi_singbox_service.h"
#include "app/singbox/outbound_inspection.h"
#include "app/singbox/testing/core_bridges.h"
#include "app/testing/fake_core/fake_core.h"
#include "base/testing/temp_dir.h"
#include "base/testing/test_http_server.h"
#include "base/testing/test_paths.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"

namespace app::features::proxy {
namespace {

using namespace std::chrono_literals;
using ::base::testing::TestHttpServer;
using ::base::testing::TestReply;
using nlohmann::json;

// Names both the database row and the configuration file of the test profile, so activeProfile and
// the case that spoils the file reach the same profile.
constexpr char kChainProfileId[] = "11111111-2222-4333-8444-555555555555";

// Names are matched without regard to case or outer blanks. "uk" shows that the table goes before
// the rule that two letters already are a code, since it must become "GB". "D3" has the right
// length but is not two letters, so it ends as "ZZ", while empty text stays empty instead of
// turning into "ZZ".
TEST(IpInfoModelTest, CountryNamesMapThroughTheTableOrToUnknown) {
  const std::pair<const char*, const char*> cases[] = {
      {" gb ", "GB"},
      {"United Kingdom", "GB"},
      {"uk", "GB"},
      {"France", "FR"},
      {"UNITED STATES", "US"},
      {"usa", "US"},
      {"", ""},
      {"Netherlands", "NL"},
      // A name the table lacks is not cut to its first letters (that would be Atlantis → "AT").
      {"Atlantis", "ZZ"},
      {"X", "ZZ"},
      {"??", "ZZ"},
      {"D3", "ZZ"},
  };
  for (auto [text, code] : cases) EXPECT_EQ(normalizeCountryCode(text), code) << text;
}

// The blank "ip" gives way to "query" and the empty "country_code" to "country", whose name then
// goes through the country table to "FR". The numeric "asn" comes out as text, and the region,
// absent from the answer, stays unset.
TEST(IpInfoModelTest, TheGenericReaderTakesTheFirstNonBlankKey) {
  const IpInfo info = parseGenericIpInfo(json::parse(
      R"({"ip":" ","query":"203.0.113.7","country_code":"","country":"France","city":"Paris",
          "asn":64500,"isp":"Example Net","timezone":"Europe/Paris"})"));
  EXPECT_EQ(info, (IpInfo{"203.0.113.7", "FR", std::nullopt, "Paris", "Europe/Paris", "64500",
                          "Example Net"}));
  // A missing country is tolerated and becomes "ZZ", but an answer without an address is an error.
  // The race over the JSON services relies on this to pass over such an answer.
  EXPECT_EQ(parseGenericIpInfo(json::parse(R"({"ip":"1.2.3.4"})")).countryCode, "ZZ");
  EXPECT_THROW(parseGenericIpInfo(json::parse(R"({"country":"FR"})")), IpInfoFormatError);

  const IpInfo record = IpInfo::fromMaxmind(
      json::parse(R"({"registered_country":{"iso_code":"DE"},"city":{"names":{"zh-CN":"柏林"}},
                      "subdivisions":[{"names":{"en":"Berlin"}}],
                      "traits":{"asn":3320,"autonomous_system_organization":"DT"}})"),
      "5.6.7.8");
  EXPECT_EQ(record, (IpInfo{"5.6.7.8", "DE", "Berlin", "柏林", std::nullopt, "3320", "DT"}));
  EXPECT_EQ(IpInfo::fromMaxmind(json::object(), "5.6.7.8").countryCode, "??");
}

TEST(IpInfoModelTest, AddressesInTextAnswers) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"203.0.113.9\n", "203.0.113.9"},
      {"Current IP Address: 198.51.100.4 (ok)", "198.51.100.4"},
      {"  2001:db8::5  ", "2001:db8::5"},
      {"0.0.0.0", "0.0.0.0"},  // the dotted form is taken as it is
      {"::", std::nullopt},
      {"999.1.1.1 is no address", std::nullopt},
      {"", std::nullopt},
  };
  for (auto [body, ip] : cases) EXPECT_EQ(IpInfoChain::extractIp(body), ip) << body;
}

// Values that merely look like a host must not be taken: the cipher name under "method" and the
// tunnel's own "local_address" are passed over, while a "server" nested in "peers" is found. The
// value found is trimmed.
TEST(IpInfoModelTest, TheEndpointFinderReadsOnlyEndpointKeys) {
  using singbox::findEndpointValue;
  EXPECT_EQ(findEndpointValue(json::parse(R"({"type":"shadowsocks","method":"aes-128-gcm"})")),
            std::nullopt);
  EXPECT_EQ(findEndpointValue(json::parse(
                R"({"type":"wireguard","local_address":["10.0.0.2/32"],
                    "peers":[{"public_key":"k","server":"wg.example"}]})")),
            "wg.example");
  EXPECT_EQ(findEndpointValue(json::parse(R"({"type":"vless","server":" vl.example "})")),
            "vl.example");
}

TEST(IpInfoCacheTest, FreshForFiveMinutesAndNeverUnknown) {
  IpInfoCache cache;
  const tk::Clock::TimePoint t0{};
  // Storing a "ZZ" value leaves the slot as it was, here empty, so the lookup at the very same
  // instant finds nothing.
  cache.store(IpInfo{"1.2.3.4", "ZZ"}, t0);
  EXPECT_EQ(cache.fresh(t0), std::nullopt);
  cache.store(IpInfo{"1.2.3.4", "DE"}, t0);
  // The limit itself still counts as fresh: 300 s after storing gives the value, 301 s gives none.
  EXPECT_EQ(cache.fresh(t0 + 300s), (IpInfo{"1.2.3.4", "DE"}));
  EXPECT_EQ(cache.fresh(t0 + 301s), std::nullopt);
}

using ::app::singbox::testing::sharedFakeCore;

using core::testing::ScriptedResolver;

// Losing probes may still be in flight when a test ends; their time limits live on this clock,
// which outlives every test.
tk::VirtualClock& sharedClock() {
  // Allocated once and not deleted, so timers left by a finished test still have a clock at
  // process exit. Its time carries over from one test to the next, so tests work from now() and
  // advance by an amount instead of expecting a certain start.
  static auto* clock = new tk::VirtualClock();
  return *clock;
}

class IpInfoChainTest : public ::testing::Test {
 protected:
  // The fake core is shared by the process, so it is reset first to drop what an earlier test left
  // in it. The lambda reads home_ through this, which works because home_ is declared before
  // database_.
  IpInfoChainTest() : database_([this] { return home_.appDir(); }) {
    sharedFakeCore().reset();
    std::filesystem::create_directories(assets_.path() / "assets/core");
    std::ofstream(assets_.path() / "assets/core/geoip-cn.prefixes") << "1.0.1.0/24\n";
    singbox::SingboxServiceOptions o;
    o.libraryName = ::base::testing::built(VEX_FAKE_CORE_LIBRARY);
    o.clock = &clock_;
    singbox_ = std::make_shared<singbox::FFISingboxService>(std::move(o));
    singbox_->init();
    dao_ = std::make_shared<profile::ProfileDao>(database_, clock_);
    repo_ = std::make_shared<ProxyRepositoryImpl>(
        singbox_, dao_, profile::ProfilePathResolver(home_.path()), clock_);
  }
  // May be called again within a test to swap the sources or interfaces. The same cache_ is handed
  // over each time, so a value found earlier survives the swap, and a test that must not see it
  // calls refresh instead of get.
  void attach(IpInfoSources sources, std::vector<std::string> interfaces = {}) {
    repo_->attachIpInfo({.client = client_,
                         .hostResolver = dns_,
                         .cnPrefixes = cn_,
                         .geoIp = geoIp_,
                         .sources = std::move(sources),
                         .interfaces = [interfaces] { return tk::makeValueFuture(interfaces); },
                         .cache = cache_});
  }
  // An active profile whose "select" group uses `server`.
  void activeProfile(const std::string& server) {
    // The row marks the profile as the active one and the file written below holds its
    // configuration; the selected-server step needs both.
    profile::RemoteProfileEntity p{kChainProfileId, true, "P", "https://h.example/s",
                                   profile::localNow(clock_.wallNow())};
    dao_->insert(profile::toEntry(p));
    const profile::ProfilePathResolver paths(home_.path());
    std::filesystem::create_directories(paths.directory());
    // The selector names no "default", so a reader such as resolveGroupSelection falls to its one
    // member, "node", whose "server" is the text under test.
    std::ofstream(paths.file(kChainProfileId)) << json{
        {"outbounds",
         {{{"tag", "select"}, {"type", "selector"}, {"outbounds", {"node"}}},
          {{"tag", "node"}, {"type", "shadowsocks"}, {"server", server}, {"server_port", 8388}}}}};
  }
  // Turns the main loop but does not move clock_, so a test that depends on a time limit has to
  // advance the clock before it waits here.
  IpInfoOutcome await(tk::Future<IpInfoOutcome> f) {
    EXPECT_TRUE(tk::runUntil([&] { return f.isReady(); }));
    return f.value();
  }
  // The repository hands back a task, and the trailing call starts it. With no tag given, the
  // chain has to find the selected server itself; the tests that pass "node" skip that search and
  // its wait for the core's groups.
  IpInfoOutcome get(tk::CancelToken token = {}) {
    return await(repo_->getCurrentIpInfo(token, std::nullopt)());
  }
  // Compares the whole printed line, so the level letter and the logger's name are checked along
  // with the message.
  bool logged(const std::string& line) const {
    const auto texts = logs_->texts();
    return std::find(texts.begin(), texts.end(), line) != texts.end();
  }
  std::string url(const std::string& path) { return server_.url(path); }

  // The order of the members matters: bundle_ reads from assets_, cn_ and geoIp_ read from
  // bundle_, and repo_, declared last, is released before the client, resolvers and cache that
  // attach handed to it.
  core::testing::TempDataHome home_;
  base::testing::TempDir assets_;
  tk::VirtualClock& clock_ = sharedClock();
  core::database::AppDatabase database_;
  std::shared_ptr<core::testing::RecordingPrinter> logs_ = core::testing::recordLogs();
  TestHttpServer server_;
  core::http_client::DioHttpClient client_{std::chrono::seconds(15), "test-agent"};
  core::assets::AssetBundle bundle_{assets_.path()};
  core::utils::SrsGeoIpResolver cn_{bundle_};
  core::utils::LocalGeoIpResolver geoIp_{bundle_};
  std::shared_ptr<ScriptedResolver> dns_ = std::make_shared<ScriptedResolver>();
  IpInfoCache cache_;
  std::shared_ptr<singbox::FFISingboxService> singbox_;
  std::shared_ptr<profile::ProfileDao> dao_;
  std::shared_ptr<ProxyRepositoryImpl> repo_;
};

// The server is given as a plain address inside the China range, so neither a DNS lookup nor a
// service is needed. The value must still reach the cache, as one found by a service would.
TEST_F(IpInfoChainTest, TheSelectedServersAddressIsClassifiedWithoutAsking) {
  attach({{url("/text")}, {url("/info")}, {}});
  activeProfile("1.0.1.7");
  EXPECT_EQ(get(), (IpInfo{"1.0.1.7", "CN"}));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(repo_->peekCachedIpInfo(), (IpInfo{"1.0.1.7", "CN"}));
}

TEST_F(IpInfoChainTest, AFakeDnsAnswerIsResolvedOverHttpsAndAnUnknownCountryIsNotCached) {
  attach({{}, {}, {url("/doh1"), url("/doh2"), url("/doh3")}});
  activeProfile("far.example:8388");
  dns_->answer = std::vector<std::string>{"198.18.0.5"};
  server_.set("/doh1/resolve", TestReply::ok(R"({"Answer":[{"data":"198.18.0.6"}]})"));
  server_.set("/doh2/resolve", TestReply{404, {}, "not json"});
  server_.set("/doh3/dns-query", TestReply::ok(R"({"Answer":[{"data":"203.0.113.9"}]})"));
  EXPECT_EQ(get(), (IpInfo{"203.0.113.9", "ZZ"}));
  EXPECT_EQ(server_.requests("/doh3/dns-query")[0].header("accept"), "application/dns-json");
  EXPECT_EQ(repo_->peekCachedIpInfo(), std::nullopt);
}

TEST_F(IpInfoChainTest, TheFastestTextSourceWinsOverSlowAndBrokenOnes) {
  attach({{url("/slow"), url("/broken"), url("/words")}, {url("/info")}, {}});
  server_.set("/slow", TestReply{.hang = true});
  server_.set("/broken", TestReply{500, {}, "1.0.1.3"});
  server_.set("/words", TestReply::ok("Your address is 1.0.1.9, have a nice day"));
  // No profile and no core groups: the selected-server step waits for the core's list.
  auto f = repo_->getCurrentIpInfo({}, std::nullopt)();
  // Waits in two stages, each with its own time bound, because the selected-server step may use up
  // much of the first before the text services are asked.
  ASSERT_TRUE(tk::runUntil([&] { return f.isReady() || !server_.requests("/words").empty(); }));
  EXPECT_EQ(await(f), (IpInfo{"1.0.1.9", "CN"}));
  // The JSON services are a later step, so they must not be asked at all once a text service has
  // answered.
  EXPECT_TRUE(server_.requests("/info").empty());
}

// Each losing source fails in its own way: a hang, text without an address, broken JSON, and JSON
// without an address. The last source alone is usable, and its country name has to be mapped to
// "GB".
TEST_F(IpInfoChainTest, JsonSourcesAnswerWhenTheTextSourcesFail) {
  attach({{url("/slow"), url("/empty")}, {url("/broken"), url("/noip"), url("/json")}, {}});
  server_.set("/slow", TestReply{.hang = true});
  server_.set("/empty", TestReply::ok("nothing here"));
  server_.set("/broken", TestReply::ok("{broken"));
  server_.set("/noip", TestReply::ok(R"({"country":"FR"})"));
  server_.set("/json", TestReply::ok(R"({"ip":"203.0.113.7","country":"United Kingdom"})"));
  auto f = repo_->refreshCurrentIpInfo({}, "node")();
  // The slow source times out on the chain's clock once it was asked.
  ASSERT_TRUE(tk::runUntil([&] { return !server_.requests("/slow").empty(); }));
  // "/empty" cannot win, so the text step ends only when "/slow" passes its 1800 ms, and the JSON
  // services are asked after that. An advance made before the probe had started would not count
  // against its limit.
  clock_.advance(IpInfoChain::kProbeLimit);
  EXPECT_EQ(await(f), (IpInfo{"203.0.113.7", "GB"}));
  EXPECT_EQ(cache_.fresh(clock_.now()), (IpInfo{"203.0.113.7", "GB"}));
  // `get` answers the fresh value without asking again; `refresh` would not.
  server_.set("/json", TestReply{500, {}, ""});
  // The race's losers may still reach the server after the winner answered: count from once all
  // five sources of the refresh were asked (or a short bound passed, for one cancelled unsent).
  tk::runUntil([&] { return server_.requests().size() >= 5; }, std::chrono::seconds(2));
  // The source now answers 500, so the right value with an unchanged request count can come only
  // from the cache.
  const auto before = server_.requests().size();
  EXPECT_EQ(await(repo_->getCurrentIpInfo({}, "node")()), (IpInfo{"203.0.113.7", "GB"}));
  EXPECT_EQ(server_.requests().size(), before);
  EXPECT_TRUE(logged("[D] ProxyRepositoryImpl: using cached ip info: 203.0.113.7 GB"));
}

// The fallback line joins one note per failed step with " | ": the text step lists each address
// with its reason, the JSON step gives its last error. refresh logs it as a warning, get as a
// debug line.
TEST_F(IpInfoChainTest, AllSourcesFailingGiveTheUnknownValueWithNotes) {
  attach({{url("/gone")}, {url("/bad")}, {}});
  server_.set("/gone", TestReply{404, {}, ""});
  server_.set("/bad", TestReply{503, {}, "{}"});
  EXPECT_EQ(await(repo_->refreshCurrentIpInfo({}, "node")()), IpInfo::unknown());
  EXPECT_TRUE(
      logged("[W] ProxyRepositoryImpl: ip info fallback to unknown: local endpoints "
             "failed: " +
             url("/gone") +
             " -> status 404 | remote sources failed | last error: bad "
             "response"));
  // With no sources the notes change to "skipped/cancelled" and "no remote sources configured".
  // The unknown value of the first run was not cached, so get goes through the whole chain again.
  attach({{}, {}, {}});
  EXPECT_EQ(await(repo_->getCurrentIpInfo({}, "node")()), IpInfo::unknown());
  EXPECT_TRUE(
      logged("[D] ProxyRepositoryImpl: ip info fallback to unknown: local ip lookup "
             "skipped/cancelled | no remote sources configured"));
}

TEST_F(IpInfoChainTest, TheInterfaceAddressCountsOnlyWhileNoProxyRouteIsUp) {
  attach({{}, {}, {}}, {"127.0.0.1", "1.0.1.44"});
  EXPECT_EQ(await(repo_->refreshCurrentIpInfo({}, "node")()), (IpInfo{"1.0.1.44", "CN"}));
  // With the local proxy port open, probes go through it and the interface is not the exit.
  TestHttpServer proxy;
  proxy.setFallback(TestReply::ok("1.0.1.77"));
  client_.setProxyPort(proxy.port());
  attach({{url("/text")}, {}, {}}, {"1.0.1.44"});
  EXPECT_EQ(await(repo_->refreshCurrentIpInfo({}, "node")()), (IpInfo{"1.0.1.77", "CN"}));
  // A proxied plain HTTP request names the full URL as its target. Exactly one request means that
  // testing whether the port accepts connections does not itself count as a request.
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, url("/text"));
  EXPECT_TRUE(server_.requests().empty());
}

// A source of the selected-server or interface step that raises, fails or answers too late ends
// that step alone: the chain goes on to the next step, and the step tells why in the log.
TEST_F(IpInfoChainTest, AStepWhoseSourceFailsGivesWayToTheNext) {
  // A bundle over an empty directory, so that loading the prefix table from it fails when an
  // address has to be classified.
  base::testing::TempDir bare;
  core::assets::AssetBundle bareBundle{bare.path()};
  core::utils::SrsGeoIpResolver bareCn{bareBundle};
  server_.set("/text", TestReply::ok("1.0.1.9"));
  server_.set("/json", TestReply::ok(R"({"ip":"203.0.113.7","country_code":"DE"})"));
  auto late = std::make_shared<tk::Promise<std::vector<std::string>>>();
  // Set once the interface list is asked. The late case waits for it, since the clock may be
  // advanced only after the step's time limit has begun to run.
  bool listed = false;
  const InterfaceAddresses failing = [&listed] {
    listed = true;
    return tk::makeErrorFuture<std::vector<std::string>>(
        std::make_exception_ptr(std::runtime_error("cannot list the network interfaces")));
  };
  const InterfaceAddresses hanging = [&listed, late] {
    listed = true;
    return late->future();
  };
  const InterfaceAddresses cnAddress = [&listed] {
    listed = true;
    return tk::makeValueFuture(std::vector<std::string>{"1.0.1.44"});
  };
  struct Case {
    const char* name;
    std::string profile;  // the active profile's file, none: no profile
    InterfaceAddresses interfaces;
    bool prefixTable;
    IpInfoSources sources;
    bool advance;  // the interface list's limit passes on the chain's clock
    IpInfo answer;
    std::string line;  // the step's line, none: it says nothing
  };
  // Each case leaves just one later source able to answer, so the result shows where the chain
  // went on. The case without a prefix table uses a JSON service, which brings its own country; a
  // text answer would need the missing table to be classified.
  const Case cases[] = {
      {"an active profile that cannot be read",
       "{not json",
       cnAddress,
       true,
       {{}, {}, {}},
       false,
       {"1.0.1.44", "CN"},
       "[I] ProxyRepositoryImpl: failed to resolve ip via selected outbound node"},
      {"an interface list that fails",
       "",
       failing,
       true,
       {{url("/text")}, {}, {}},
       false,
       {"1.0.1.9", "CN"},
       ""},
      {"an interface list that comes too late",
       "",
       hanging,
       true,
       {{url("/text")}, {}, {}},
       true,
       {"1.0.1.9", "CN"},
       ""},
      {"a prefix table that cannot be loaded",
       "",
       cnAddress,
       false,
       {{}, {url("/json")}, {}},
       false,
       {"203.0.113.7", "DE"},
       "[D] ProxyRepositoryImpl: failed to resolve ip via local interface"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Logs and flag start afresh, so a line or a listing left by the case before cannot satisfy
    // this one.
    logs_->records.clear();
    listed = false;
    if (!c.profile.empty()) {
      activeProfile("1.0.1.7");
      std::ofstream(profile::ProfilePathResolver(home_.path()).file(kChainProfileId)) << c.profile;
    }
    repo_->attachIpInfo({.client = client_,
                         .hostResolver = dns_,
                         .cnPrefixes = c.prefixTable ? cn_ : bareCn,
                         .geoIp = geoIp_,
                         .sources = c.sources,
                         .interfaces = c.interfaces,
                         .cache = cache_});
    auto f = repo_->refreshCurrentIpInfo({}, "node")();
    if (c.advance) {
      ASSERT_TRUE(tk::runUntil([&] { return listed; }));
      clock_.advance(IpInfoChain::kProbeLimit);
    }
    EXPECT_EQ(await(f), c.answer);
    if (!c.line.empty()) {
      EXPECT_TRUE(logged(c.line));
    }
    if (!c.profile.empty()) {
      // The reader's failure value, with its cause, is what the step's line carries.
      bool carried = false;
      for (const auto& r : logs_->records) {
        const std::string error = r.errorText.value_or("");
        carried |= r.message == "failed to resolve ip via selected outbound node" &&
                   error.find("ProxyFailure.unexpected") != std::string::npos &&
                   error.find("parse error") != std::string::npos;
      }
      EXPECT_TRUE(carried);
    }
    // Removes the active profile, so the following cases run without one and the same id can be
    // inserted again.
    if (!c.profile.empty()) dao_->deleteById(kChainProfileId);
  }
  // Fulfils the promise that the late case left open, after its step has already given up on it.
  late->setValue({});
}

// Cancelling during the text race must end the run with a failure, not with the unknown value, and
// must keep the JSON services from being asked. The second half starts with a token already
// cancelled and expects the same kind of failure.
TEST_F(IpInfoChainTest, ACancelledTokenGivesUnknownIp) {
  attach({{url("/slow")}, {url("/json")}, {}});
  server_.set("/slow", TestReply{.hang = true});
  server_.set("/json", TestReply::ok(R"({"ip":"203.0.113.7","country_code":"DE"})"));
  tk::CancelToken token;
  auto f = repo_->refreshCurrentIpInfo(token, "node")();
  ASSERT_TRUE(tk::runUntil([&] { return !server_.requests("/slow").empty(); }));
  token.cancel();
  const IpInfoOutcome outcome = await(f);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error()->kind(), ProxyFailure::Kind::unknownIp);
  EXPECT_TRUE(server_.requests("/json").empty());
  tk::CancelToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(get(cancelled).error()->kind(), ProxyFailure::Kind::unknownIp);
}

}  // namespace
}  // namespace app::features::proxy
