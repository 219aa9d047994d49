/*
 * Runs the details notifier against the repository, database, files and HTTP server of the test
 * store, with the core's answers scripted through `fake`. A typical test stores a profile, opens
 * its notifier through the provider family, edits fields and awaits an operation, then compares
 * the state with the row, the stored file and the recorded core calls. Two tests without the
 * fixture cover the outbound helpers behind the editor text: what the editor shows and how edits
 * merge back. The shared configuration holds two proxies, `a` and `b`, among three other
 * outbounds.
 */
#include "app/features/profile/notifier/profile_details_notifier.h"

#include <gtest/gtest.h>

#include "app/features/profile/data/profile_outbounds.h"
#include "app/features/profile/testing/profile_test_store.h"
#include "base/uuid.h"

namespace app::features::profile::details {
namespace {

using namespace std::chrono_literals;
using ::base::testing::TestReply;
using core::testing::readFile;
using profile::testing::await;
using profile::testing::callNames;
using profile::testing::refusal;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// A stored configuration with groups, DNS and route around two proxies.
const std::string kFullConfig = Json{
    {"dns", {{"servers", Json::array({{{"tag", "remote"}, {"address", "127.0.0.1"}}})}}},
    {"outbounds", Json::array({{{"type", "selector"}, {"tag", "select"}, {"outbounds", {"a", "b"}}},
                               {{"type", "vmess"}, {"tag", "a"}, {"server", "127.0.0.1"}},
                               {{"type", "direct"}, {"tag", "direct"}},
                               {{"type", "trojan"}, {"tag", "b"}, {"server", "127.0.0.2"}},
                               {{"type", "dns"}, {"tag", "dns-out"}}})},
    {"route",
     {{"final", "select"}}}}.dump();

// Wraps a configuration in the core's success envelope; it goes in as a string, so the JSON text
// is escaped inside the JSON reply.
std::string generatedReply(const std::string& config) {
  return Json{{"data", {{"config_content", config}}}, {"ok", true}}.dump();
}

// Fixture that hands the test store's repository to a provider container, so the notifiers under
// test act on the same database and files that the tests inspect.
class ProfileDetailsTest : public ::testing::Test, public profile::testing::ProfileTestStore {
 protected:
  // The shared pointer gets a deleter that does nothing, because the store owns `repo` and the
  // container must not free it.
  ProfileDetailsTest()
      : container({profileRepositoryProvider.overrideWithValue(
            std::shared_ptr<ProfileRepository>(&repo, [](ProfileRepository*) {}))}) {
    // A default answer for loading; a test that needs another sets its own before opening.
    fake.reply("generateConfig", generatedReply(kFullConfig));
  }

  // Opens the notifier of `id` (kept alive by a listener) and waits for its first state.
  ProfileDetailsNotifier& open(const std::string& id) {
    const auto& provider = profileDetailsNotifierProvider(id);
    subscriptions.push_back(container.listen(provider, [](auto*, auto&) {}));
    // Waits for the end of loading, which a failed load reaches too, so callers check the result
    // themselves.
    EXPECT_TRUE(tk::runUntil([&] { return !container.read(provider).isLoading(); }));
    return container.notifier(provider);
  }
  const tk::state::AsyncValue<ProfileDetailsResult>& stateOf(const std::string& id) {
    return container.read(profileDetailsNotifierProvider(id));
  }
  const ProfileDetailsState& dataOf(const std::string& id) {
    return stateOf(id).requireValue().value();
  }
  // The failure the load answered, or null.
  ProfileFailurePtr loadFailureOf(const std::string& id) {
    const auto* built = stateOf(id).valueOrNull();
    return built != nullptr && !*built ? built->error() : nullptr;
  }
  void run(tk::Future<void> f) {
    ASSERT_TRUE(core::testing::settlePastRetries(httpClock, f));
    // An operation's failure belongs in the state, so a future that itself ends in an error is
    // wrong here.
    ASSERT_FALSE(f.hasError());
  }

  tk::state::Container container;
  // Declared after the container so that the listeners are released before it is destroyed.
  std::vector<tk::Subscription> subscriptions;
};

TEST(ProfileOutbounds, TheEditorShowsOnlyTheEditableOutbounds) {
  // Of the five outbounds, the selector, the direct and the DNS one are left out; `a` and `b`
  // remain in their order, as compact text.
  EXPECT_EQ(editorText(kFullConfig),
            R"({"outbounds": [{"type":"vmess","tag":"a","server":"127.0.0.1"},)"
            R"({"type":"trojan","tag":"b","server":"127.0.0.2"}]})");
  // Entries that must be skipped without an error: a group, a block, a null type, a plain number
  // and a direct one. Only the last, `vless`, is a proxy to edit.
  const std::string mixed = Json{{"outbounds", Json::array({{{"type", "urltest"}},
                                                            {{"type", "block"}},
                                                            {{"type", nullptr}},
                                                            7,
                                                            {{"type", "direct"}, {"tag", "bypass"}},
                                                            {{"type", "vless"}}})}}
                                .dump();
  EXPECT_EQ(editorText(mixed), R"({"outbounds": [{"type":"vless"}]})");
  // Text that is not JSON, the empty string included, comes back unchanged, while valid JSON
  // without an outbounds list gives an empty list.
  EXPECT_EQ(editorText("not json {"), "not json {");
  EXPECT_EQ(editorText(R"({"route":{}})"), R"({"outbounds": []})");
  EXPECT_EQ(editorText("[1]"), R"({"outbounds": []})");
  EXPECT_EQ(editorText(""), "");
}

TEST(ProfileOutbounds, MergingKeepsGroupsDnsRouteAndPlaces) {
  // The stored proxies sit in places 1 and 3. `a2` takes the first, `c` the second, and the
  // surplus `d` follows right after `c`, ahead of `dns-out`.
  auto merged = mergeOutbounds(
      kFullConfig, R"({"outbounds":[{"type":"vmess","tag":"a2"},{"type":"ssh","tag":"c"},
                                    {"type":"socks","tag":"d"}]})");
  ASSERT_TRUE(merged) << merged.error();
  Json out = Json::parse(*merged);
  std::vector<std::string> tags;
  for (auto& o : out["outbounds"]) tags.push_back(o["tag"]);
  EXPECT_EQ(tags, (std::vector<std::string>{"select", "a2", "direct", "c", "d", "dns-out"}));
  EXPECT_EQ(out["route"], Json::parse(kFullConfig)["route"]);
  EXPECT_EQ(out["dns"], Json::parse(kFullConfig)["dns"]);

  merged = mergeOutbounds(kFullConfig, R"({"outbounds":[]})");
  ASSERT_TRUE(merged);
  // Removing both proxies leaves 5 - 2 = 3: the selector, the direct one and the DNS one.
  EXPECT_EQ(Json::parse(*merged)["outbounds"].size(), 3u);
  // Neither side may be guessed at: a stored text that is not JSON and an edit without an
  // outbounds list are both refused.
  EXPECT_FALSE(mergeOutbounds("outbounds: []", R"({"outbounds":[]})"));
  EXPECT_FALSE(mergeOutbounds(kFullConfig, R"({"other":1})"));
}

TEST_F(ProfileDetailsTest, NewGivesAnActiveBlankRemoteProfileWithoutTheRepository) {
  open("new");
  const auto& s = dataOf("new");
  ASSERT_TRUE(s.profile.remote());
  EXPECT_TRUE(s.profile.active());
  EXPECT_EQ(s.profile.name(), "");
  EXPECT_EQ(s.profile.remote()->url, "");
  EXPECT_FALSE(s.profile.remote()->options);
  EXPECT_FALSE(s.isEditing);
  EXPECT_EQ(s.configContent, "");
  EXPECT_TRUE(base::isCanonicalUuid(s.profile.id()));
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_EQ(s.toString().rfind("ProfileDetailsState(profile: ProfileEntity.remote(", 0), 0u);
}

TEST_F(ProfileDetailsTest, LoadingFailuresBecomeTheStatesFailure) {
  const core::localization::Translations t;
  const core::model::ErrorPresenter presenter(t);
  // An id that was just made and not stored, so the lookup finds no row.
  const std::string missing = newProfileId();
  open(missing);
  ASSERT_FALSE(stateOf(missing).hasError()) << "a failure is a value, not an error";
  auto gone = loadFailureOf(missing);
  ASSERT_TRUE(dynamic_cast<const ProfileNotFoundFailure*>(gone.get()));
  EXPECT_EQ(presenter.errorToPair(*gone).type, "Profile Not Found");
  EXPECT_NE(logText().find("profile with id: [" + missing + "] does not exist"), std::string::npos);

  ProfileEntry row = addServed("/sub", "Sub");
  fake.reply("generateConfig", R"({"ok":false,"error":"no engine"})");
  open(row.id);
  auto broken = loadFailureOf(row.id);
  const auto* unexpected = dynamic_cast<const ProfileUnexpectedFailure*>(broken.get());
  ASSERT_TRUE(unexpected);
  const std::string text = core::logger::describeError(unexpected->error());
  EXPECT_EQ(text.rfind("Failed to generate config: ProfileFailure.unexpected(", 0), 0u) << text;
  EXPECT_NE(text.find("no engine"), std::string::npos) << text;
  EXPECT_EQ(presenter.errorToPair(*broken),
            (core::model::PresentationPair{"Unexpected Error", text}))
      << "the page shows the generic error with the reason";
}

TEST_F(ProfileDetailsTest, SavesOnlyValidForms) {
  auto& n = open("new");
  struct Case {
    const char* name;
    const char* url;
  };
  // Empty, spaces only, no address, and a text that is no address: each case breaks one of the
  // form's rules while the other field is valid.
  for (auto c : {Case{"", "http://127.0.0.1/sub"}, Case{"  ", "http://127.0.0.1/sub"},
                 Case{"Mine", ""}, Case{"Mine", "not a url"}}) {
    n.setField({.name = c.name, .url = c.url});
    run(n.save());
    const auto& s = dataOf("new");
    // The status returns to idle rather than failed, since the repository was not asked.
    EXPECT_EQ(s.save.status, OperationStatus::idle) << c.name << " " << c.url;
    EXPECT_TRUE(s.showErrorMessages);
  }
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_TRUE(database.profileEntries().all().empty());

  server.set("/new", TestReply::ok(profile::testing::engineJson("n"), {}));
  n.setField({.name = "Mine", .url = server.url("/new"), .updateInterval = std::optional<int>(6)});
  run(n.save());
  EXPECT_EQ(dataOf("new").save.status, OperationStatus::done);
  auto rows = database.profileEntries().all();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "Mine");
  EXPECT_TRUE(rows[0].active);
  EXPECT_EQ(rows[0].updateInterval, std::chrono::hours(6));
}

TEST_F(ProfileDetailsTest, ARenamePatchesOnlyTheEditedColumnsAndLeavesTheFile) {
  ProfileEntry row = addServed("/sub", "Sub", true, kFullConfig);
  ProfileEntry other = addServed("/other", "Other");
  auto& n = open(row.id);
  EXPECT_EQ(dataOf(row.id).configContent, editorText(kFullConfig));
  const std::string fileBefore = readFile(fileOf(row.id));

  // While the page is open, another profile becomes active and the figures change.
  ASSERT_TRUE(await(repo.setAsActive(other.id)));
  ProfileEntriesCompanion figures;
  figures.upload = std::optional<std::int64_t>(777);
  dao.edit(row.id, figures);

  n.setField({.name = "Renamed"});
  // Built in place so that the outer optional is present and the inner one empty; a bare
  // `std::nullopt` would mean no edit.
  n.setField({.updateInterval = std::optional<std::optional<int>>(std::in_place, std::nullopt)});
  // The editor reports its unchanged document in its own layout.
  n.setField({.configContent = Json::parse(editorText(kFullConfig)).dump(2)});
  // Forgets the calls made while opening, so the empty list at the end speaks for the save alone.
  fake.reset();
  fake.writeParsedConfig(true);
  run(n.save());
  ASSERT_EQ(dataOf(row.id).save.status, OperationStatus::done);
  auto after = *dao.getById(row.id);
  EXPECT_EQ(after.name, "Renamed");
  EXPECT_FALSE(after.updateInterval);
  EXPECT_FALSE(after.active) << "the active flag read at opening is not written back";
  EXPECT_EQ(after.upload, 777) << "the figures read at opening are not written back";
  EXPECT_EQ(readFile(fileOf(row.id)), fileBefore) << "an unchanged editor writes no configuration";
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(ProfileDetailsTest, EditedOutboundsAreCheckedThenMergedIntoTheStoredConfiguration) {
  ProfileEntry row = addServed("/sub", "Sub", true, kFullConfig);
  auto& n = open(row.id);
  const std::string edited =
      R"({"outbounds":[{"type":"vmess","tag":"a","server":"10.1.1.1"},{"type":"trojan","tag":"b"}]})";

  // The core refuses: neither the file nor the row changes.
  fake.reply("parseConfig", refusal("outbounds[1]: missing server"));
  // Taken after opening and before the edits, so equality below covers whatever the refused save
  // might have changed.
  const auto before = snapshot();
  n.setField({.name = "Renamed", .configContent = edited});
  run(n.save());
  const auto& failed = dataOf(row.id);
  ASSERT_EQ(failed.save.status, OperationStatus::failed);
  EXPECT_TRUE(dynamic_cast<const ProfileInvalidConfigFailure*>(failed.save.failure.get()));
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(failed.profile.name(), "Renamed") << "the edits stay for another try";

  fake.reply("parseConfig", R"({"ok":true})");
  // No field is set again: this save sends the edits kept from the failed one.
  run(n.save());
  ASSERT_EQ(dataOf(row.id).save.status, OperationStatus::done);
  Json stored = Json::parse(readFile(fileOf(row.id)));
  EXPECT_EQ(stored["route"], Json::parse(kFullConfig)["route"]);
  EXPECT_EQ(stored["dns"], Json::parse(kFullConfig)["dns"]);
  EXPECT_EQ(stored["outbounds"][0]["type"], "selector");
  EXPECT_EQ(stored["outbounds"][1]["server"], "10.1.1.1");
  EXPECT_EQ(dao.getById(row.id)->name, "Renamed");
}

TEST_F(ProfileDetailsTest, ANewUrlKeepsTheNewlyDownloadedSubscription) {
  ProfileEntry row = addServed("/old", "Old", true, kFullConfig);
  auto& n = open(row.id);
  const std::string fresh = profile::testing::engineJson("fresh-node");
  server.set("/new", TestReply::ok(fresh, profile::testing::subHeaders("Server Title")));
  n.setField({.name = "Mine", .url = server.url("/new"), .updateInterval = std::optional<int>(3)});
  // An edit to the old outbounds together with a new address; the address wins and this text must
  // not reach the file.
  n.setField({.configContent = R"({"outbounds":[{"type":"vmess","tag":"stale"}]})"});
  run(n.save());
  ASSERT_EQ(dataOf(row.id).save.status, OperationStatus::done);
  EXPECT_EQ(readFile(fileOf(row.id)), fresh);
  auto after = *dao.getById(row.id);
  EXPECT_EQ(after.url, server.url("/new"));
  // The name typed into the form wins over the title in the server's headers.
  EXPECT_EQ(after.name, "Mine");
  EXPECT_EQ(after.updateInterval, std::chrono::hours(3));
  EXPECT_EQ(after.upload, 10) << "the new subscription's figures";
}

TEST_F(ProfileDetailsTest, LocalProfilesTakeOnlyTheirNameAndOutbounds) {
  ASSERT_TRUE(await(repo.addByContent(kFullConfig, false, "Pasted")));
  const std::string id = database.profileEntries().all().at(0).id;
  auto& n = open(id);
  // A local profile has no address or interval, so those two edits are dropped while the name is
  // taken.
  n.setField(
      {.name = "Local", .url = "http://127.0.0.1/x", .updateInterval = std::optional<int>(5)});
  EXPECT_FALSE(dataOf(id).profile.remote());
  EXPECT_EQ(dataOf(id).profile.name(), "Local");

  run(n.updateProfile());
  // Stays idle because `updateProfile` returns before it publishes a loading state.
  EXPECT_EQ(dataOf(id).update.status, OperationStatus::idle);
  EXPECT_NE(logText().find("local profile can't be updated"), std::string::npos);

  n.setField({.configContent = R"({"outbounds":[{"type":"ssh","tag":"only"}]})"});
  run(n.save());
  ASSERT_EQ(dataOf(id).save.status, OperationStatus::done);
  Json stored = Json::parse(readFile(fileOf(id)));
  // The one edited proxy replaces two: 5 - 2 + 1 = 4.
  EXPECT_EQ(stored["outbounds"].size(), 4u);
  EXPECT_EQ(dao.getById(id)->name, "Local");
}

TEST_F(ProfileDetailsTest, UpdateRereadsAndDeleteRemoves) {
  ProfileEntry row = addServed("/sub", "Sub", false);
  auto& n = open(row.id);
  server.set("/sub", TestReply::ok(profile::testing::engineJson("x"),
                                   {{"subscription-userinfo",
                                     "upload=5; download=6; total=99; expire=4102444800"}}));
  run(n.updateProfile());
  const auto& updated = dataOf(row.id);
  ASSERT_EQ(updated.update.status, OperationStatus::done);
  EXPECT_EQ(updated.profile.remote()->subInfo->total, 99);

  // The server now answers 500: the update fails, there is no reread, and the total of 99 from the
  // first update stays.
  server.set("/sub", TestReply{500, {}, ""});
  run(n.updateProfile());
  EXPECT_EQ(dataOf(row.id).update.status, OperationStatus::failed);
  EXPECT_EQ(dataOf(row.id).profile.remote()->subInfo->total, 99);

  run(n.deleteProfile());
  EXPECT_EQ(dataOf(row.id).deletion.status, OperationStatus::done);
  EXPECT_FALSE(dao.getById(row.id));
  EXPECT_FALSE(fs::exists(fileOf(row.id)));
}

TEST_F(ProfileDetailsTest, EachIdHasItsOwnNotifierDroppedWhenUnwatched) {
  ProfileEntry a = addServed("/a", "A");
  ProfileEntry b = addServed("/b", "B");
  auto& na = open(a.id);
  open(b.id);
  na.setField({.name = "A2"});
  EXPECT_EQ(dataOf(a.id).profile.name(), "A2");
  EXPECT_EQ(dataOf(b.id).profile.name(), "B");
  // The family returns the same provider object for one id, so separate lookups reach the same
  // state.
  EXPECT_EQ(&profileDetailsNotifierProvider(a.id), &profileDetailsNotifierProvider(a.id));
  // Nothing watches the notifiers now; draining the loop lets the disposal take place before the
  // check.
  subscriptions.clear();
  tk::drainMainLoop();
  EXPECT_FALSE(container.exists(profileDetailsNotifierProvider(a.id)));
}

}  // namespace
}  // namespace app::features::profile::details
