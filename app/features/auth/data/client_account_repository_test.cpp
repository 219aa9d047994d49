/*
 * Runs the repository, the service and the picture cache against a fake server, with a temporary
 * folder behind the app directory. The fixture logs in for a cookie, and `repository()` wires the
 * parts to it, recording each invalidation in a list. The tests set the server's answers, await a
 * fetch, and compare the returned value, the requests the server recorded, the files on disk or
 * the log lines. One test skips the fixture and feeds JSON straight to the record readers.
 */
#include "app/features/auth/data/client_account_repository.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/core/testing/test_support.h"
#include "app/features/auth/testing/await_future.h"
#include "app/features/auth/testing/fake_client_api.h"
#include "toolkit/async/virtual_clock.h"

namespace app::features::auth {
namespace {

using testing::awaitFuture;
using testing::FakeClientApi;
using testing::TestReply;
namespace fs = std::filesystem;

// Members are initialised in the order they are declared: `auth` calls `endpoint()`, which reads
// `fake`, and takes `clock`, so it must stay below both. The login in the constructor body runs
// after all of them.
class ClientAccountTest : public ::testing::Test {
 protected:
  ClientAccountTest() {
    fake.addAccount({"ann@example.test", "pw-ann", "42"});
    cookie = awaitFuture(auth.login("device-id-0123456789", "ann@example.test", "pw-ann", "1.0.0"))
                 .sessionCookie;
  }
  ClientApiEndpoint endpoint() const {
    return {fake.apiUrl(), FakeClientApi::kClientKey, "singbox"};
  }
  // Each call builds a new service and a new cache over the same folder. The cookie lambda reads
  // the fixture's `cookie` at every request, so a test can change it under a repository it already
  // holds; the repository must not outlive the fixture.
  ClientAccountRepository repository() {
    return ClientAccountRepository(
        std::make_shared<ClientAccountApiService>(endpoint(), clock), [this] { return cookie; },
        [this](std::optional<std::string> message) {
          invalidations.push_back(message.value_or("<none>"));
          return tk::makeReadyFuture();
        },
        std::make_unique<AdvertisementCacheManager>(home.appDir(), clock));
  }
  std::string lastOrdersBody() {
    return fake.server().requests(FakeClientApi::path("orders")).back().body;
  }
  fs::path cacheDir() const { return home.appDir() / kAdsCacheDirName; }

  core::testing::TempDataHome home;
  std::shared_ptr<core::testing::RecordingPrinter> logs = core::testing::recordLogs();
  FakeClientApi fake;
  tk::VirtualClock clock;
  ClientAuthApiService auth{endpoint(), clock};
  std::optional<std::string> cookie;
  std::vector<std::string> invalidations;
};

TEST_F(ClientAccountTest, OrdersPageThroughTheKeysetCursor) {
  std::vector<testing::FakeOrder> orders;
  // Forty-five orders at 20 a page make pages of 20, 20 and 5. Order i is created at 1700000000 +
  // i, so the first page ends with id 20 at 1700000020, the two numbers the second request must
  // carry.
  for (int i = 1; i <= 45; ++i) {
    orders.push_back({i, "Plan " + std::to_string(i), "12.5", "paid", 1700000000 + i});
  }
  fake.setOrders(orders);
  auto repo = repository();
  auto first = awaitFuture(repo.fetchOrders()).value();
  // Compared as text, so the order of the keys counts as well; without a cursor only the limit is
  // sent.
  EXPECT_EQ(lastOrdersBody(), R"({"limit":20})");
  ASSERT_EQ(first.orders.size(), 20u);
  EXPECT_TRUE(first.hasMore);
  ASSERT_TRUE(first.nextCursor);
  EXPECT_EQ(first.orders[0].price, 12.5);
  EXPECT_EQ(first.orders[0].created, Time(std::chrono::seconds(1700000001)));

  auto second = awaitFuture(repo.fetchOrders(first.nextCursor)).value();
  EXPECT_EQ(lastOrdersBody(), R"({"limit":20,"last_create_time":1700000020,"last_id":20})");
  auto third = awaitFuture(repo.fetchOrders(second.nextCursor)).value();
  EXPECT_EQ(third.orders.size(), 5u);
  EXPECT_FALSE(third.hasMore);
  EXPECT_EQ(third.nextCursor, std::nullopt);
  EXPECT_EQ(third.orders.back().id, 45);

  // A cursor without a creation time sends only the id.
  EXPECT_TRUE(awaitFuture(repo.fetchOrders(ClientOrdersCursor{0, 7})));
  EXPECT_EQ(lastOrdersBody(), R"({"limit":20,"last_id":7})");
  // Headers in order, the cookie exactly as held.
  auto req = fake.server().requests(FakeClientApi::path("orders")).back();
  EXPECT_EQ(req.header("Cookie"), cookie);
  EXPECT_EQ(req.header("Content-Type"), "application/json");
}

TEST(ClientAccountModels, ReadingRules) {
  // Each odd value exercises one rule: an unreadable price, a zero time as a number and as text, a
  // missing id, a list element that is no object, a flag given as text, and a cursor with one half
  // below 1.
  auto page = ClientOrdersPage::from(nlohmann::json::parse(R"({
    "orders": [{"order_id": "42", "price": "abc", "create_time": 0, "update_time": "0"},
               {"price": 3, "create_time": "2024-03-01 08:00:00Z"}, 7],
    "has_more": "true",
    "next_cursor": {"last_create_time": 5, "last_id": 0}})"));
  ASSERT_EQ(page.orders.size(), 2u);
  EXPECT_EQ(page.orders[0].id, 42);
  EXPECT_EQ(page.orders[0].price, 0);
  EXPECT_EQ(page.orders[0].created, std::nullopt);
  EXPECT_EQ(page.orders[0].updated, Time{});
  EXPECT_EQ(page.orders[1].id, -1);
  EXPECT_EQ(page.orders[1].created, Time(std::chrono::seconds(1709280000)));
  EXPECT_FALSE(page.hasMore);
  EXPECT_EQ(page.nextCursor, std::nullopt);

  // The null "updated_at" falls back to "update_time", the numeric id becomes text, and the entry
  // with an empty image is dropped.
  auto ads = readAdvertisements(nlohmann::json::parse(R"({"advertisements": [
      {"id": 5, "image": " https://a/x.png ", "updated_at": null, "update_time": 100},
      {"id": "6", "image": ""}]})"));
  ASSERT_EQ(ads.size(), 1u);
  EXPECT_EQ(ads[0].id, "5");
  EXPECT_EQ(ads[0].image, "https://a/x.png");
  EXPECT_EQ(ads[0].updated, Time(std::chrono::seconds(100)));

  EXPECT_THROW(ClientOrdersPage::from(nlohmann::json::parse(R"({"orders": {}})")),
               std::invalid_argument);
  // Seconds beyond the range of `Time` must throw in either field and in either form, number or
  // text, rather than read as a missing time.
  for (const char* order : {R"({"create_time": 9000000000000000})",
                            R"({"update_time": 9223372037})", R"({"create_time": "9223372037"})"}) {
    EXPECT_THROW(ClientOrder::from(nlohmann::json::parse(order)), std::out_of_range) << order;
  }
}

TEST_F(ClientAccountTest, AnOrderRefusalEndsTheSessionUnlessItIsTheIpLimit) {
  auto repo = repository();
  struct Case {
    TestReply reply;
    // Whether the session must end. A 401 ends it unless its message is the IP limit; a 200 whose
    // envelope refuses ends it only for a session code; a 502 says nothing about the session.
    bool ends;
  } cases[] = {
      {TestReply{401, {}, "{}"}, true},
      {TestReply{401, {}, R"({"msg":"client.ipLimitReached"})"}, false},
      {TestReply{200, {}, R"({"ret":0,"msg":"client.sessionKickout"})"}, true},
      {TestReply{200, {}, R"({"ret":0})"}, false},
      {TestReply{502, {}, "{}"}, false},
  };
  for (auto& c : cases) {
    invalidations.clear();
    fake.server().set(FakeClientApi::path("orders"), c.reply);
    auto f = awaitFuture(repo.fetchOrders());
    ASSERT_FALSE(f) << c.reply.body;
    EXPECT_EQ(std::holds_alternative<ClientAccountAuthRequired>(f.error()), c.ends) << c.reply.body;
    EXPECT_EQ(invalidations.size(), c.ends ? 1u : 0u) << c.reply.body;
  }
  fake.server().set(FakeClientApi::path("orders"), TestReply{200, {}, R"({"ret":0})"});
  auto refused = awaitFuture(repo.fetchOrders());
  ASSERT_FALSE(refused);
  ASSERT_TRUE(std::holds_alternative<ClientAccountApiRefused>(refused.error()));
  EXPECT_EQ(std::get<ClientAccountApiRefused>(refused.error()).code, "client.apiError");
  cookie = "";
  // With an empty cookie no request may leave, which the unchanged request count shows.
  auto before = fake.server().requests(FakeClientApi::path("orders")).size();
  auto signedOut = awaitFuture(repo.fetchOrders());
  ASSERT_FALSE(signedOut);
  EXPECT_TRUE(std::holds_alternative<ClientAccountAuthRequired>(signedOut.error()));
  EXPECT_EQ(fake.server().requests(FakeClientApi::path("orders")).size(), before);
}

TEST_F(ClientAccountTest, AdvertisementPicturesAreCachedBySignature) {
  fake.setAdvertisements(
      {{"1", "First", "intro", "a.png", "AAAA", 100}, {"", "Second", "", "b.png", "BBBB", 0}});
  auto repo = repository();
  auto ads = awaitFuture(repo.fetchAdvertisements()).value();
  ASSERT_EQ(ads.size(), 2u);
  ASSERT_TRUE(ads[0].localImagePath);
  // "MQ" is the Base64 of the key "1" without padding.
  EXPECT_EQ(fs::path(*ads[0].localImagePath), cacheDir() / "MQ.img");
  EXPECT_EQ(core::testing::readFile(*ads[0].localImagePath), "AAAA");
  // An empty id is a key of its own.
  EXPECT_EQ(fs::path(*ads[1].localImagePath), cacheDir() / ".img");
  auto meta = nlohmann::json::parse(core::testing::readFile(cacheDir() / kAdsMetadataFileName));
  EXPECT_EQ(meta["1"]["signature"], "1|" + fake.imageUrl("a.png") + "|100000");

  // Unchanged: no second download. Changed: downloaded again into the same file.
  EXPECT_TRUE(awaitFuture(repo.fetchAdvertisements()));
  EXPECT_EQ(fake.server().requests("/ads/a.png").size(), 1u);
  // The new time changes the signature but not the key, so the file name stays; leaving out the
  // second advertisement makes its picture stale.
  fake.setAdvertisements({{"1", "First", "intro", "a.png", "CCCC", 200}});
  ads = awaitFuture(repo.fetchAdvertisements()).value();
  EXPECT_EQ(fake.server().requests("/ads/a.png").size(), 2u);
  EXPECT_EQ(core::testing::readFile(*ads[0].localImagePath), "CCCC");
  // The advertisement that went has its picture deleted.
  EXPECT_FALSE(fs::exists(cacheDir() / ".img"));

  // A failed download keeps the old picture and its old signature.
  fake.setAdvertisements({{"1", "First", "intro", "a.png", "DDDD", 300}});
  fake.server().set("/ads/a.png", TestReply{404, {}, ""});
  ads = awaitFuture(repo.fetchAdvertisements()).value();
  EXPECT_EQ(core::testing::readFile(*ads[0].localImagePath), "CCCC");
  meta = nlohmann::json::parse(core::testing::readFile(cacheDir() / kAdsMetadataFileName));
  // Keeping 200000 rather than 300000 matters: the signature still differs from the offered one,
  // so a later sync tries the download again.
  EXPECT_EQ(meta["1"]["signature"], "1|" + fake.imageUrl("a.png") + "|200000");

  // An empty list changes nothing on disk.
  fake.setAdvertisements({});
  EXPECT_TRUE(awaitFuture(repo.fetchAdvertisements()).value().empty());
  EXPECT_TRUE(fs::exists(cacheDir() / "MQ.img"));
}

// A cache folder that cannot be made (a file holds its name) is a failure value, not an error.
TEST_F(ClientAccountTest, ACacheThatCannotBeWrittenAnswersAFailure) {
  fs::create_directories(home.appDir());
  std::ofstream(cacheDir()) << "not a folder";
  fake.setAdvertisements({{"1", "First", "", "a.png", "AAAA", 0}});
  // The temporary repository lives until the end of the full expression, so it is still there
  // while the future is awaited.
  auto ads = awaitFuture(repository().fetchAdvertisements());
  ASSERT_FALSE(ads);
  EXPECT_TRUE(std::holds_alternative<ClientAccountUnexpected>(ads.error()));
  EXPECT_EQ(core::testing::readFile(cacheDir()), "not a folder");
}

TEST_F(ClientAccountTest, TheCacheTouchesOnlyItsOwnFolderAndKeepsNamesShort) {
  // A metadata file that names files elsewhere never makes the cache delete or use them.
  fs::create_directories(cacheDir());
  fs::path outside = home.path() / "precious.txt";
  std::ofstream(outside) << "keep me";
  // Three ways out of the folder: "gone" is no longer offered, so cleaning up would delete its
  // file; "1" is offered, so its file might be taken as the cached picture; "dots" begins with the
  // cache folder's path yet climbs out through "..", so comparing the beginning of the text is not
  // enough.
  nlohmann::json meta = {
      {"gone", {{"path", outside.string()}, {"signature", "x"}}},
      {"1", {{"path", outside.string()}, {"signature", "1|u|0"}}},
      {"dots", {{"path", (cacheDir() / ".." / "precious.txt").string()}, {"signature", "x"}}}};
  std::ofstream(cacheDir() / kAdsMetadataFileName) << meta.dump();
  // In Base64, 400 characters take 534, far above the 255 that common file systems allow in a
  // name, so this key gets the hashed name.
  std::string longKey(400, 'k');
  fake.setAdvertisements(
      {{"1", "First", "", "a.png", "AAAA", 0}, {longKey, "Long", "", "b.png", "BBBB", 0}});
  auto ads = awaitFuture(repository().fetchAdvertisements()).value();
  EXPECT_EQ(core::testing::readFile(outside), "keep me");
  EXPECT_EQ(fs::path(*ads[0].localImagePath).parent_path(), cacheDir());
  ASSERT_TRUE(ads[1].localImagePath);
  auto name = fs::path(*ads[1].localImagePath).filename().string();
  EXPECT_LE(name.size(), 255u);
  EXPECT_EQ(core::testing::readFile(*ads[1].localImagePath), "BBBB");
  EXPECT_EQ(safeFilename(longKey), name);
  // Keys that differ only at the end need different names, which cutting the name short would not
  // give.
  EXPECT_NE(safeFilename(longKey), safeFilename(longKey + "x"));
}

TEST_F(ClientAccountTest, LoggedAnswersMaskCredentialLinks) {
  auto repo = repository();
  fake.server().set(
      FakeClientApi::path("orders"),
      TestReply::ok(R"({"ret":1,"data":{"orders":[],"invite_url":"https://i/r/SECRET1",)"
                    R"("subscribe_url":"https://s/sub/SECRET2"}})"));
  EXPECT_TRUE(awaitFuture(repo.fetchOrders()));
  // Without this flag the test would pass if nothing at all had been logged.
  bool sawAnswer = false;
  for (auto& line : logs->texts()) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    EXPECT_EQ(line.find(FakeClientApi::kClientKey), std::string::npos) << line;
    EXPECT_EQ(line.find("s1x42"), std::string::npos) << line;
    if (line.find("[client-account-api] POST " + fake.apiUrl() + "orders status: 200") !=
        std::string::npos) {
      sawAnswer = true;
      EXPECT_NE(line.find(R"("invite_url":"***")"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(sawAnswer);
}

}  // namespace
}  // namespace app::features::auth
