/*
 * Exercises the preferences store through its public calls against a real file in a temporary
 * directory. Tests seed or change that file, load a store, and compare its answers with the raw
 * text on disk or with a second load, which can know only what was written. File writes are made
 * to fail or die in the beforeRename hook, and secret store failures come from switching
 * MemorySecretStore's failing flag. Change events need the main loop to be drained before they can
 * be checked.
 */
#include "toolkit/prefs/preferences.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "toolkit/async/main_loop.h"
#include "base/testing/temp_dir.h"

namespace tk::prefs {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class PrefsTest : public ::testing::Test {
 protected:
  // Returns a fresh value each time, so a test can add a hook or a secret store to its copy while
  // other loads still open the same file plainly.
  Preferences::Options options() {
    Preferences::Options o;
    o.file = file_;
    o.keyPrefix = "app.";
    return o;
  }
  // A missing file reads as empty text, just like an empty one; use fs::exists to tell them apart.
  std::string fileText() {
    std::ifstream in(file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next load.
  void writeFile(const std::string& text) { std::ofstream(file_) << text; }
  std::vector<fs::path> temporaries() {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir_)) {
      // For prefs.json this matches names starting with ".prefs.json.tmp", whatever follows.
      if (e.path().filename().string().starts_with("." + file_.filename().string() + ".tmp"))
        out.push_back(e.path());
    }
    return out;
  }

  // Order matters: dir_ is initialised from tmp_, and file_ from dir_.
  base::testing::TempDir tmp_{"tk-prefs"};
  fs::path dir_ = tmp_.path(), file_ = dir_ / "prefs.json";
};

TEST_F(PrefsTest, EveryKindSurvivesAReloadAndForeignEntriesAreKept) {
  // One entry outside the prefix, with a null that no PrefValue can hold, and one of this store's
  // own to remove.
  writeFile(R"({"other.flag": null, "app.old": 1})");
  auto prefs = Preferences::load(options());
  EXPECT_TRUE(prefs->setString("name", "Ada \"quoted\""));
  EXPECT_TRUE(prefs->setBool("on", true));
  EXPECT_TRUE(prefs->setInt("port", 7895));
  EXPECT_TRUE(prefs->setDouble("ratio", 3.0));
  EXPECT_TRUE(prefs->setStringList("list", {"a", "b"}));
  EXPECT_TRUE(prefs->remove("old"));
  // JSON has no NaN, so the value is refused; the key list after the reload shows nothing was
  // stored.
  EXPECT_FALSE(prefs->setDouble("nan", std::nan("")));

  auto again = Preferences::load(options());
  EXPECT_EQ(again->getString("name"), "Ada \"quoted\"");
  EXPECT_EQ(again->getBool("on"), true);
  EXPECT_EQ(again->getInt("port"), 7895);
  EXPECT_EQ(again->getDouble("ratio"), 3.0);  // stays a double, not an integer
  EXPECT_EQ(again->getStringList("list"), (StringList{"a", "b"}));
  EXPECT_FALSE(again->contains("old"));
  // Keys come back without "app." and in insertion order, which ordered_json keeps; the foreign
  // entry is not listed.
  EXPECT_EQ(again->keys(), (std::vector<std::string>{"name", "on", "port", "ratio", "list"}));

  auto doc = Json::parse(fileText());
  EXPECT_TRUE(doc.contains("other.flag"));  // not ours: kept as it was
  EXPECT_EQ(doc["app.port"], 7895);
  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_TRUE(again->clear());
  EXPECT_TRUE(again->keys().empty());
  EXPECT_EQ(Json::parse(fileText()), Json::parse(R"({"other.flag": null})"));
}

TEST_F(PrefsTest, ReadingAnotherKindIsATypeError) {
  writeFile(R"({"app.flag": "true", "app.n": 1.5, "app.l": ["a", 1]})");
  auto prefs = Preferences::load(options());
  EXPECT_THROW(prefs->getBool("flag"), PrefsTypeError);
  EXPECT_EQ(prefs->getString("flag"), "true");
  EXPECT_THROW(prefs->getInt("n"), PrefsTypeError);
  // A single element that is not a string makes the whole list a type error.
  EXPECT_THROW(prefs->getStringList("l"), PrefsTypeError);
  EXPECT_EQ(prefs->getBool("missing"), std::nullopt);
}

TEST_F(PrefsTest, MissingEmptyAndBrokenFiles) {
  EXPECT_TRUE(Preferences::load(options())->keys().empty());
  EXPECT_FALSE(fs::exists(file_));  // loading alone writes nothing
  // Balanced, well-formed JSON nested 100000 levels deep: code that recurses per level could
  // exhaust the stack, yet load has to answer with PrefsError.
  const std::string deep =
      "{\"app.a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // An empty file is no first start: some write of it failed.
  for (const std::string& broken :
       {std::string(), std::string("  \n"), std::string("{\"app.a\": tru"), std::string("[1, 2]"),
        std::string("\"text\""), deep}) {
    writeFile(broken);
    // The message is cut to 40 characters because the deep case is 200010 long.
    EXPECT_THROW(Preferences::load(options()), PrefsError) << broken.substr(0, 40);
    EXPECT_EQ(fileText(), broken);  // left for the caller to decide
  }
}

TEST_F(PrefsTest, AKillBeforeTheRenameLeavesTheOldFile) {
  auto prefs = Preferences::load(options());
  ASSERT_TRUE(prefs->setString("token", "old"));
  const std::string before = fileText();

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto o = options();
    // SIGKILL cannot be caught, so the child ends between writing the temporary file and renaming
    // it, with no cleanup run.
    o.write.beforeRename = [](const fs::path&) { kill(getpid(), SIGKILL); };
    auto doomed = Preferences::load(o);
    doomed->setString("token", std::string(100000, 'n'));
    // If the kill did not happen, _exit would skip the destructors of the fixture copied by fork,
    // and the WIFSIGNALED check would fail in the parent.
    _exit(0);  // not reached
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(fileText(), before);
  EXPECT_EQ(temporaries().size(), 1u);  // the complete but never renamed new content

  auto reloaded = Preferences::load(options());
  EXPECT_EQ(reloaded->getString("token"), "old");
  EXPECT_TRUE(temporaries().empty());  // cleaned up at load
}

TEST_F(PrefsTest, AFailedWriteChangesNothing) {
  auto prefs = Preferences::load(options());
  ASSERT_TRUE(prefs->setInt("n", 1));
  auto o = options();
  // Throws once the new content is written but before it replaces the file; setInt has to turn
  // this into false.
  o.write.beforeRename = [](const fs::path&) { throw std::runtime_error("disk full"); };
  auto failing = Preferences::load(o);
  EXPECT_FALSE(failing->setInt("n", 2));
  EXPECT_EQ(failing->getInt("n"), 1);  // memory stays as the file is
  EXPECT_EQ(Preferences::load(options())->getInt("n"), 1);

  // Loading succeeds, since a missing file is an empty store; the missing directory shows only at
  // the first write.
  auto nowhere = options();
  nowhere.file = dir_ / "no-such-dir" / "prefs.json";
  EXPECT_FALSE(Preferences::load(nowhere)->setBool("b", true));
}

TEST_F(PrefsTest, SecretKeysGoToTheSecretStore) {
  writeFile(R"({"app.session_token": "in-the-clear", "app.name": "n"})");
  // Preferences does not own the secret store, so it is declared first and outlives prefs.
  MemorySecretStore secrets;
  auto o = options();
  // The predicate sees keys without the "app." prefix, and the secret store's items are named the
  // same way.
  o.isSecret = [](const std::string& key) { return key.ends_with("_token"); };
  o.secrets = &secrets;
  auto prefs = Preferences::load(o);
  EXPECT_EQ(secrets.items["session_token"], "in-the-clear");  // moved out of the file
  EXPECT_EQ(fileText().find("in-the-clear"), std::string::npos);
  EXPECT_EQ(prefs->getString("session_token"), "in-the-clear");

  EXPECT_TRUE(prefs->setString("api_token", "s3cret"));
  EXPECT_EQ(fileText().find("s3cret"), std::string::npos);
  EXPECT_EQ(prefs->getString("api_token"), "s3cret");
  EXPECT_FALSE(prefs->setBool("api_token", true));  // secrets are strings only

  secrets.failing = true;
  EXPECT_FALSE(prefs->setString("api_token", "other"));
  EXPECT_FALSE(prefs->remove("api_token"));
  secrets.failing = false;
  EXPECT_TRUE(prefs->remove("api_token"));
  EXPECT_FALSE(prefs->contains("api_token"));
}

TEST_F(PrefsTest, ASecretThatCannotBeMovedStaysInTheFile) {
  writeFile(R"({"app.session_token": "keep-me"})");
  MemorySecretStore secrets;
  // Set before the load, so the move attempted there fails.
  secrets.failing = true;
  auto o = options();
  o.isSecret = [](const std::string& key) { return key == "session_token"; };
  o.secrets = &secrets;
  auto prefs = Preferences::load(o);
  EXPECT_NE(fileText().find("keep-me"), std::string::npos);
  EXPECT_EQ(prefs->getString("session_token"), "keep-me");  // still answered from the file

  // Once the secret store is back, the first read moves the value there.
  secrets.failing = false;
  // Even contains counts as a read: though const, it moves the value and rewrites the file.
  EXPECT_TRUE(prefs->contains("session_token"));
  EXPECT_EQ(secrets.items.at("session_token"), "keep-me");
  EXPECT_EQ(fileText().find("keep-me"), std::string::npos);
  EXPECT_EQ(prefs->getString("session_token"), "keep-me");
  EXPECT_EQ(Preferences::load(o)->getString("session_token"), "keep-me");
}

// Without a secret store the file's keys still go; the secrets stay where they are, and the
// caller is told why.
TEST_F(PrefsTest, ClearingWithoutTheSecretStoreEmptiesTheFile) {
  MemorySecretStore secrets;
  auto o = options();
  o.isSecret = [](const std::string& key) { return key.ends_with("_token"); };
  o.secrets = &secrets;
  auto prefs = Preferences::load(o);
  ASSERT_TRUE(prefs->setString("api_token", "s3cret"));
  ASSERT_TRUE(prefs->setInt("n", 1));
  secrets.failing = true;
  std::string why;
  // True because the answer covers only the file; the secret store's failure is reported through
  // why.
  EXPECT_TRUE(prefs->clear(&why));
  EXPECT_EQ(why, "secret store unavailable");
  EXPECT_TRUE(prefs->keys().empty());
  EXPECT_EQ(Json::parse(fileText()), Json::object());
  EXPECT_EQ(secrets.items.at("api_token"), "s3cret");

  secrets.failing = false;
  EXPECT_TRUE(prefs->clear(&why));
  // why still held the earlier failure, so this also shows that a successful clear resets it.
  EXPECT_EQ(why, "");
  EXPECT_TRUE(secrets.items.empty());
}

TEST_F(PrefsTest, ChangesAreAnnouncedByKey) {
  auto prefs = Preferences::load(options());
  std::vector<std::string> changed;
  auto sub = prefs->changes().listen([&](const std::string& k) { changed.push_back(k); });
  prefs->setInt("a", 1);
  prefs->remove("a");
  // Removing a key that was never set announces nothing, so three calls give two events.
  prefs->remove("never-set");
  // Events are delivered from the main loop, not inside the calls; without this, changed would
  // still be empty.
  drainMainLoop();
  EXPECT_EQ(changed, (std::vector<std::string>{"a", "a"}));
}

}  // namespace
}  // namespace tk::prefs
