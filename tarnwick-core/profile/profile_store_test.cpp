#include "tarnwick-core/profile/profile_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing/temp_dir.h"
#include "tarnwick-core/db/app_settings.h"

namespace tarnwick::profile {
namespace {

using hcommon::request::Response;

class Store : public ::testing::Test {
 protected:
  StoreDeps deps() {
    StoreDeps d;
    d.tables.directory = dir + "/data";
    d.tables.attempts = 2;
    d.tables.sleep = [](std::chrono::milliseconds) {};
    d.profilesDir = dir + "/data/profiles";
    d.download = [this](const std::string& url) -> hcommon::Result<Response> {
      downloads.push_back(url);
      if (downloadError) return hcommon::fail(*downloadError);
      return reply;
    };
    d.check = [this](const std::string& content) -> hcommon::Status {
      if (content == "broken") return hcommon::fail("not a configuration");
      if (damageDuringCheck) damageTable();
      return {};
    };
    d.now = [this] { return now; };
    d.newId = [this] { return "00000000-0000-4000-8000-00000000000" + std::to_string(ids++); };
    return d;
  }

  std::vector<ProfileEntity> stored() {
    auto table = db::GetTable<ProfileEntity>(deps().tables);
    auto all = table->All();
    return all ? *all : std::vector<ProfileEntity>{};
  }

  // Points the table's CURRENT file at a manifest that does not exist: every open fails.
  void damageTable() {
    std::ofstream(dir + "/data/ProfileEntity.db/CURRENT", std::ios::trunc) << "MANIFEST-999999\n";
  }

  base::testing::TempDir temp{"vex-profile-store"};
  bool damageDuringCheck = false;
  std::string dir = temp.path();
  Response reply{200,
                 "200 OK",
                 "{}",
                 {{"Profile-Title", {"Work"}},
                  {"Profile-Update-Interval", {"12"}},
                  {"Subscription-Userinfo", {"upload=1; download=2"}}}};
  std::optional<std::string> downloadError;
  std::vector<std::string> downloads;
  std::chrono::system_clock::time_point now{std::chrono::seconds(1700000000)};
  int ids = 1;
};

TEST_F(Store, AddsAProfileOnceAndKeepsItsContentPrivate) {
  ProfileStore store(deps());
  const std::string url = "https://h.example/sub?token=abc";
  auto first = store.AddByUrl(url, "", false);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->Id, "00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(first->url, url);
  EXPECT_EQ(first->name, "Work");
  EXPECT_EQ(first->last_update, 1700000000LL * 1000000);
  ASSERT_TRUE(first->options);
  EXPECT_EQ(first->options->update_interval, 43200000);
  ASSERT_TRUE(first->sub_info);
  EXPECT_EQ(first->sub_info->download, 2);

  const std::string file = dir + "/data/profiles/" + first->Id + ".info";
  std::ifstream in(file);
  std::stringstream body;
  body << in.rdbuf();
  EXPECT_EQ(body.str(), "{}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  now += std::chrono::seconds(1);
  reply.Header["Profile-Title"] = {"Renamed"};
  auto second = store.AddByUrl(url, "Other name", true);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Id, first->Id);
  EXPECT_EQ(second->name, "Work");
  EXPECT_EQ(second->last_update, first->last_update);
  EXPECT_EQ(downloads.size(), 1u) << "a stored URL is not downloaded again";
  EXPECT_EQ(stored().size(), 1u);
  auto settings = db::GetTable<db::AppSettings>(deps().tables)->Get(db::kActiveProfile);
  EXPECT_FALSE(settings) << "the second add changes nothing, activation included";
}

TEST_F(Store, NameArgumentAndActivation) {
  ProfileStore store(deps());
  auto p = store.AddByUrl("https://h.example/a", "Chosen", true);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "Chosen");
  auto active = db::GetTable<db::AppSettings>(deps().tables)->Get(db::kActiveProfile);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->Value, p->Id);

  now += std::chrono::seconds(1);
  auto q = store.AddByUrl("https://h.example/b", "", false);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->last_update - p->last_update, 1000000);
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(Store, FailedAddsStoreNothing) {
  struct Case {
    std::optional<std::string> downloadError;
    std::string body;
    std::string errorHas;
  };
  const Case cases[] = {
      {"connection refused", "{}", "error downloading profile: connection refused"},
      {std::nullopt, "broken", "error updating profile content: not a configuration"},
  };
  for (const auto& c : cases) {
    downloadError = c.downloadError;
    reply.Body = c.body;
    ProfileStore store(deps());
    auto r = store.AddByUrl("https://h.example/sub", "", true);
    ASSERT_FALSE(r) << c.errorHas;
    EXPECT_EQ(r.error().message, c.errorHas);
    EXPECT_TRUE(stored().empty());
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(dir + "/data/profiles", ec) || ec) << c.errorHas;
  }
}

// A table that cannot be read or written is a failure at once: nothing is downloaded for a URL that
// may be stored, and no content file is left without its record.
TEST_F(Store, ADamagedTableFailsTheAddAndLeavesNoFile) {
  ProfileStore store(deps());
  ASSERT_TRUE(store.AddByUrl("https://h.example/first", "", false));
  downloads.clear();
  damageTable();
  auto r = store.AddByUrl("https://h.example/first", "", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("error fetching profile by ID: failed to open database", 0), 0u)
      << r.error().message;
  EXPECT_TRUE(downloads.empty());

  std::filesystem::remove_all(dir + "/data");
  damageDuringCheck = true;
  auto late = ProfileStore(deps()).AddByUrl("https://h.example/second", "", false);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message.rfind("error inserting new profile into the database: ", 0), 0u)
      << late.error().message;
  EXPECT_TRUE(std::filesystem::is_empty(dir + "/data/profiles"));
}

TEST_F(Store, ContentFilesStayInTheirDirectory) {
  ProfileStore store(deps());
  for (const char* id : {"../escape", "a/b", "", "ABC"}) {
    auto st = store.UpdateContent(id, "{}");
    ASSERT_FALSE(st) << id;
    EXPECT_EQ(st.error().message, "invalid profile id");
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/data/escape.info"));
}

}  // namespace
}  // namespace tarnwick::profile
