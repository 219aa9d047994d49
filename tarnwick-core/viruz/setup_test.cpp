// Setup's last step, the stored core settings, when a run reads them off its start's path: the
// setup returns while the settings table is still held, the run's own options stay in force,
// whatever reads the options or the table afterwards sees what it saw when the step ran in line,
// and a table that cannot be opened ends every operation the same way in both orders.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>

#include "base/testing/lock_holder.h"
#include "tarnwick-core/db/app_settings.h"
#include "tarnwick-core/testing/core_fixture.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

class StoredSettings : public CoreFixture {
 protected:
  // Stores `document` as an earlier process did and makes a fresh core on the same tables.
  void storeDocument(const std::string& document) {
    (void)core->ChangeCoreSettings({document});
    makeCore();
  }

  // Holds the settings table as another process would: the core's opens of it wait in their
  // retries until release().
  void holdTable() {
    auto opened =
        db::OpenDatabase(std::string(db::AppSettings::kTableName), false, TableOptionsFor());
    ASSERT_TRUE(opened) << opened.error().message;
    held_ = std::move(*opened);
    gate_ = std::promise<void>();
    tableRetry = [gate = gate_.get_future().share()] {
      // Bounded only so that a read that does block the setup fails the test instead of hanging.
      if (gate.wait_for(10s) != std::future_status::ready) ADD_FAILURE() << "the table stayed held";
    };
  }
  void release() {
    held_.reset();
    gate_.set_value();
  }

  SetupRequest setupRequest(bool offPath) {
    SetupRequest r;
    r.working_dir = dir;
    r.stored_settings_off_path = offPath;
    return r;
  }
  db::Table<db::AppSettings> settingsTable() {
    return *db::GetTable<db::AppSettings>(TableOptionsFor());
  }
  std::string stored(const char* key) {
    auto record = settingsTable().Get(key);
    return record ? record->Value.get<std::string>() : "(none: " + record.error().message + ")";
  }

  std::unique_ptr<leveldb::DB> held_;
  std::promise<void> gate_;
};

TEST_F(StoredSettings, ASetupOffThePathReturnsWhileTheTableIsHeldAndTheRunKeepsItsOptions) {
  storeDocument(R"({"execute-config-as-is":false})");
  holdTable();
  ASSERT_FALSE(core->Setup(setupRequest(true), nullptr));

  auto own = std::make_shared<FakeOptions>(true);
  core->useOptions(own);
  EXPECT_EQ(core->currentOptions(), own);
  // The engine starts while the table is still held; the start's records are written after it.
  auto instance = std::make_shared<FakeInstance>();
  bool heldAtStart = false;
  instance->startGate = [&] {
    heldAtStart = held_ != nullptr;
    release();
  };
  engine->queued.push_back(instance);
  StartRequest r;
  r.config_content = R"({"outbounds":[]})";
  r.config_name = "Run";
  auto started = core->StartService(r);
  ASSERT_FALSE(started.error) << started.error->message;
  EXPECT_TRUE(heldAtStart);

  EXPECT_EQ(core->currentOptions(), own) << "the stored document went in under the run's options";
  EXPECT_EQ(stored(db::kCoreSettingsJson), R"({"execute-config-as-is":false})");
  EXPECT_EQ(stored(db::kLastStartRequestContent), R"({"outbounds":[]})");
  EXPECT_EQ(stored(db::kLastStartRequestName), "Run");
  EXPECT_EQ(stored(db::kLastStartRequestPath), "");
}

// Each operation runs while the stored settings are still being read, and must see them applied.
TEST_F(StoredSettings, WhatReadsTheOptionsOrTheTableAfterwardsSeesTheStoredDocument) {
  const std::string profile = file("profile.json", "{}");
  struct Case {
    const char* name;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"currentOptions",
       [&] {
         ASSERT_NE(core->currentOptions(), nullptr);
         EXPECT_FALSE(core->currentOptions()->ExecuteConfigAsIs());
       }},
      {"ChangeCoreSettings replaces the stored document",
       [&] {
         EXPECT_FALSE(core->ChangeCoreSettings({R"({"execute-config-as-is":true})"}).error);
         EXPECT_TRUE(core->currentOptions()->ExecuteConfigAsIs());
         EXPECT_EQ(stored(db::kCoreSettingsJson), R"({"execute-config-as-is":true})");
       }},
      {"GenerateConfig converts on the stored options",
       [&] {
         auto generated = core->GenerateConfig({profile, "", false});
         ASSERT_TRUE(generated.record) << generated.error->message;
         EXPECT_NE(generated.record->config_content.find("legacy:{}"), std::string::npos)
             << generated.record->config_content;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storeDocument(R"({"execute-config-as-is":false})");
    holdTable();
    ASSERT_FALSE(core->Setup(setupRequest(true), nullptr));
    auto done = std::async(std::launch::async, c.check);
    release();
    done.get();
    tableRetry = nullptr;
  }
}

TEST_F(StoredSettings, ATableThatCannotBeOpenedEndsTheSameWayInLineOrOffThePath) {
  // A file where the table's directory belongs: every open fails at once.
  std::filesystem::create_directories(dir + "/data");
  file("data/AppSettings.db", "not a database");
  std::vector<std::string> replayed;
  for (bool offPath : {false, true}) {
    SCOPED_TRACE(offPath ? "off the path" : "in line");
    makeCore();
    // In line the setup completes and tells why the table failed; off the path the run goes on
    // its own options and only the log tells it.
    auto setup = core->Setup(setupRequest(offPath), nullptr);
    if (offPath) {
      EXPECT_FALSE(setup);
    } else {
      ASSERT_TRUE(setup);
      EXPECT_EQ(
          setup->message.rfind("stored core settings: failed to open database AppSettings", 0), 0u)
          << setup->message;
    }
    ASSERT_NE(core->currentOptions(), nullptr) << "the defaults are in force";
    // A start on a profile needs nothing from the table; its records are lost as before.
    StartRequest r;
    r.config_content = "{}";
    auto started = core->StartService(r);
    EXPECT_FALSE(started.error) << started.error->message;
    ASSERT_FALSE(core->Stop().error);
    // A start that replays the saved request cannot.
    auto replay = core->StartService(StartRequest{});
    ASSERT_TRUE(replay.error);
    EXPECT_EQ(replay.info.message_type, MessageType::ERROR_BUILDING_CONFIG);
    replayed.push_back(replay.error->message);
  }
  EXPECT_EQ(replayed[0], replayed[1]);
  EXPECT_EQ(replayed[0].rfind("failed to open database AppSettings, error: ", 0), 0u)
      << replayed[0];
}

// A settings table whose MANIFEST is damaged: the setup keeps it aside under the time, goes on
// with a fresh table on the defaults and tells once what was kept where; the next setup and the
// starts find nothing wrong, and the fresh table keeps what is stored from then on.
TEST_F(StoredSettings, ADamagedTableIsKeptAsideAndToldOnceBySetup) {
  namespace fs = std::filesystem;
  storeDocument(R"({"execute-config-as-is":false})");
  const fs::path db = dir + "/data/AppSettings.db";
  for (const auto& e : fs::directory_iterator(db)) {
    if (e.path().filename().string().rfind("MANIFEST-", 0) == 0) {
      std::ofstream(e.path(), std::ios::trunc) << std::string(64, '\x5a');
    }
  }
  makeCore();
  auto setup = core->Setup(setupRequest(false), nullptr);
  ASSERT_TRUE(setup);
  EXPECT_NE(setup->message.find(fs::absolute(db).string() +
                                " was damaged (Corruption: no meta-nextfile entry in descriptor)"),
            std::string::npos)
      << setup->message;
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(dir + "/data")) {
    if (e.path().filename().string().rfind("AppSettings.db.damaged-", 0) == 0)
      kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(setup->message.find("It is kept as " + fs::absolute(kept[0]).string()),
            std::string::npos)
      << setup->message;
  ASSERT_NE(core->currentOptions(), nullptr);
  EXPECT_TRUE(core->currentOptions()->ExecuteConfigAsIs()) << "the defaults are in force";

  EXPECT_FALSE(core->Setup(setupRequest(false), nullptr)) << "told once";
  StartRequest r;
  r.config_content = "{}";
  auto started = core->StartService(r);
  EXPECT_FALSE(started.error) << started.error->message;
  ASSERT_FALSE(core->Stop().error);
  core->ChangeCoreSettings({R"({"execute-config-as-is":false})"});
  makeCore();
  EXPECT_FALSE(core->Setup(setupRequest(false), nullptr));
  EXPECT_FALSE(core->currentOptions()->ExecuteConfigAsIs()) << "the fresh table keeps the document";
}

// Another process holds the settings table: the setup fails at once, without retries, with the
// reason, and the core still runs on the defaults; once the table is free a setup reads the
// stored document again.
TEST_F(StoredSettings, ATableAnotherProcessHoldsFailsTheSetupAtOnceWithTheReason) {
  storeDocument(R"({"execute-config-as-is":false})");
  int retries = 0;
  tableRetry = [&] { ++retries; };
  {
    ::base::testing::LockHolder other(dir + "/data/AppSettings.db/LOCK");
    ASSERT_TRUE(other.held());
    auto setup = core->Setup(setupRequest(false), nullptr);
    ASSERT_TRUE(setup);
    EXPECT_NE(setup->message.find("AppSettings.db is in use by another process (its LOCK is held)"),
              std::string::npos)
        << setup->message;
    EXPECT_EQ(setup->message.rfind("stored core settings: ", 0), 0u) << setup->message;
    EXPECT_EQ(retries, 0);
    ASSERT_NE(core->currentOptions(), nullptr);
    EXPECT_TRUE(core->currentOptions()->ExecuteConfigAsIs()) << "the defaults are in force";
  }
  makeCore();
  EXPECT_FALSE(core->Setup(setupRequest(false), nullptr));
  EXPECT_FALSE(core->currentOptions()->ExecuteConfigAsIs()) << "nothing stored was lost";
  tableRetry = nullptr;
}

}  // namespace
}  // namespace tarnwick::testing
