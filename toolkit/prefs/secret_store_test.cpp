// The libsecret store against a secret service of the test's own (testing/fake_secret_service.h)
// on a private bus the test starts, with no service files, so nothing the machine has installed
// can answer instead: a service that answers at once, one that prompts and is answered late or
// dismissed, one whose items are locked, and none at all. Each case runs in a process of its own
// (libsecret keeps one connection to the session bus per process).
#include "toolkit/prefs/secret_store.h"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "toolkit/async/main_loop.h"
#include "toolkit/prefs/testing/fake_secret_service.h"

namespace tk::prefs {
namespace {

namespace fs = std::filesystem;

constexpr char kSchema[] = "org.example.Vexlane.Test";

std::string randomSecret() {
  static std::mt19937_64 rng{std::random_device{}()};
  std::string out(24, '\0');
  for (auto& c : out) c = static_cast<char>('!' + rng() % 94);
  return out;
}

// A dbus-daemon of the test's own, whose configuration names no service to start on demand; the
// process's session bus is set to it before anything connects.
class PrivateBus {
 public:
  PrivateBus() {
    char pattern[] = "/tmp/vex-secret-bus-XXXXXX";
    dir_ = mkdtemp(pattern);
    const fs::path config = dir_ / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << dir_.string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    const std::string configArg = "--config-file=" + config.string();
    gchar* argv[] = {const_cast<gchar*>("dbus-daemon"), const_cast<gchar*>(configArg.c_str()),
                     const_cast<gchar*>("--nofork"), const_cast<gchar*>("--print-address=1"),
                     nullptr};
    gint out = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                  &pid_, nullptr, &out, nullptr, &error)) {
      if (error) g_error_free(error);
      return;
    }
    std::string line;
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    ::close(out);
    address_ = line;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      g_spawn_close_pid(pid_);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& address() const { return address_; }
  // A connection of the fake service's own.
  GDBusConnection* connect() const {
    return g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

 private:
  fs::path dir_;
  GPid pid_ = 0;
  std::string address_;
};

class LibsecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start"; }
  std::unique_ptr<testing::FakeSecretService> startService(testing::FakeSecretService::Options o) {
    GDBusConnection* c = bus.connect();
    EXPECT_NE(c, nullptr);
    auto service = std::make_unique<testing::FakeSecretService>(c, o);
    g_object_unref(c);
    // The name is owned once the bus said so.
    EXPECT_TRUE(runUntil([&] { return service->owned(); }));
    return service;
  }
  // Opens `store`: whether it opened.
  bool open(LibsecretStore& store) {
    auto opened = store.open();
    EXPECT_TRUE(runUntil([&] { return opened.isReady(); }));
    return opened.isReady() && !opened.hasError();
  }
  // Runs the main loop until `answer` is there and returns it.
  static std::string awaitAnswer(const std::optional<std::string>& answer) {
    EXPECT_TRUE(runUntil([&] { return answer.has_value(); }));
    return answer.value_or("(no answer)");
  }

  PrivateBus bus;
};

TEST_F(LibsecretStoreTest, KeepsReadsAndRemovesSecretsInTheService) {
  auto service = startService({});
  const std::string first = randomSecret();
  const std::string second = randomSecret();
  {
    LibsecretStore store(kSchema, "Test: ");
    ASSERT_TRUE(open(store));
    EXPECT_EQ(store.read("token"), std::nullopt);
    std::optional<std::string> a, b;
    store.write("token", first, [&](const std::string& f) { a = f; });
    store.write("other", second, [&](const std::string& f) { b = f; });
    EXPECT_EQ(store.read("token"), first);  // at once
    EXPECT_EQ(awaitAnswer(a), "");
    EXPECT_EQ(awaitAnswer(b), "");
    EXPECT_EQ(service->secretsByKey(),
              (std::map<std::string, std::string>{{"other", second}, {"token", first}}));
  }
  // Another run of the app reads them back.
  LibsecretStore again(kSchema);
  ASSERT_TRUE(open(again));
  EXPECT_EQ(again.read("token"), first);
  EXPECT_EQ(again.read("other"), second);
  std::optional<std::string> removed, cleared;
  again.remove("token", [&](const std::string& f) { removed = f; });
  EXPECT_EQ(again.read("token"), std::nullopt);
  EXPECT_EQ(awaitAnswer(removed), "");
  EXPECT_EQ(service->secretsByKey(), (std::map<std::string, std::string>{{"other", second}}));
  again.clear([&](const std::string& f) { cleared = f; });
  EXPECT_EQ(awaitAnswer(cleared), "");
  EXPECT_TRUE(service->secretsByKey().empty());
}

// The service asks the user before it keeps anything. The app goes on meanwhile: reads answer the
// new value, later changes wait their turn, and a prompt answered late still completes, with the
// change made after it landing after it. A dismissed prompt keeps nothing and memory follows.
TEST_F(LibsecretStoreTest, APromptAnsweredLateCompletesAndADismissedOneKeepsNothing) {
  auto service = startService({.promptToCreate = true});
  LibsecretStore store(kSchema);
  ASSERT_TRUE(open(store));
  const std::string value = randomSecret();
  std::optional<std::string> written, removed;
  store.write("password", value, [&](const std::string& f) { written = f; });
  store.remove("password", [&](const std::string& f) { removed = f; });
  ASSERT_TRUE(runUntil([&] { return service->promptsShown() == 1; }));
  EXPECT_FALSE(written.has_value());
  EXPECT_EQ(store.read("password"), std::nullopt);  // the latest change, at once
  service->answerPrompts();
  EXPECT_EQ(awaitAnswer(written), "");
  EXPECT_EQ(awaitAnswer(removed), "");
  EXPECT_TRUE(service->secretsByKey().empty());

  std::optional<std::string> dismissed;
  store.write("password", value, [&](const std::string& f) { dismissed = f; });
  EXPECT_EQ(store.read("password"), value);
  ASSERT_TRUE(runUntil([&] { return service->promptsShown() == 1; }));
  service->answerPrompts(/*dismissed=*/true);
  EXPECT_NE(awaitAnswer(dismissed), "");
  EXPECT_EQ(store.read("password"), std::nullopt);
  EXPECT_TRUE(service->secretsByKey().empty());

  // A prompt nobody answers: the store going away cancels it and tells nobody.
  bool told = false;
  {
    LibsecretStore leaving(kSchema);
    ASSERT_TRUE(open(leaving));
    leaving.write("password", value, [&](const std::string&) { told = true; });
    ASSERT_TRUE(runUntil([&] { return service->promptsShown() == 1; }));
  }
  drainMainLoop();
  EXPECT_FALSE(told);
}

// Locked items are unlocked by a prompt; until it is answered nothing can be read.
TEST_F(LibsecretStoreTest, LockedItemsAreReadOnceTheUnlockPromptIsAnswered) {
  auto service = startService({.locked = true});
  const std::string value = randomSecret();
  service->addItem({{"xdg:schema", kSchema}, {"key", "token"}}, "token", value);
  LibsecretStore store(kSchema);
  auto opened = store.open();
  ASSERT_TRUE(runUntil([&] { return service->promptsShown() == 1; }));
  EXPECT_FALSE(opened.isReady());
  EXPECT_THROW(store.read("token"), SecretStoreError);
  EXPECT_THROW(store.write("token", "x"), SecretStoreError);
  service->answerPrompts();
  ASSERT_TRUE(runUntil([&] { return opened.isReady(); }));
  EXPECT_FALSE(opened.hasError());
  EXPECT_EQ(store.read("token"), value);
}

// A locked keyring refuses new items until it is unlocked: the store asks the service to unlock
// it, which prompts; while the prompt is open the store says so, however long it stays open. An
// answered prompt lets the secret in; a dismissed one keeps nothing and says the keyring stayed
// locked. A store that reads a locked keyring whose prompt is dismissed says the same.
TEST_F(LibsecretStoreTest, StoringIntoALockedKeyringUnlocksItThroughItsPrompt) {
  auto service = startService({.locked = true});
  const std::string value = randomSecret();
  {
    LibsecretStore store(kSchema);
    auto opened = store.open();  // nothing stored yet: nothing to unlock
    ASSERT_TRUE(runUntil([&] { return opened.isReady(); }));
    ASSERT_FALSE(opened.hasError());
    EXPECT_FALSE(store.prompting());
    std::optional<std::string> kept, dismissed;
    store.write("password", value, [&](const std::string& f) { kept = f; });
    ASSERT_TRUE(runUntil([&] { return service->promptsShown() == 1; }));
    EXPECT_TRUE(store.prompting());
    drainMainLoop();
    EXPECT_FALSE(kept.has_value()) << "the change waits on the user";
    service->answerPrompts();
    EXPECT_EQ(awaitAnswer(kept), "");
    EXPECT_FALSE(store.prompting());
    EXPECT_FALSE(service->locked());
    EXPECT_EQ(service->secretsByKey(), (std::map<std::string, std::string>{{"password", value}}));

    service->lock();
    store.write("password", randomSecret(), [&](const std::string& f) { dismissed = f; });
    ASSERT_TRUE(runUntil([&] { return service->promptsShown() == 1; }));
    service->answerPrompts(/*dismissed=*/true);
    const std::string failure = awaitAnswer(dismissed);
    EXPECT_TRUE(failure.starts_with(kKeyringLockedFailure)) << failure;
    EXPECT_FALSE(store.prompting());
    EXPECT_EQ(store.read("password"), value) << "memory follows what the service holds";
    EXPECT_EQ(service->secretsByKey(), (std::map<std::string, std::string>{{"password", value}}));
  }
  LibsecretStore again(kSchema);
  auto opened = again.open();
  ASSERT_TRUE(runUntil([&] { return service->promptsShown() == 1; }));
  EXPECT_TRUE(again.prompting());
  service->answerPrompts(/*dismissed=*/true);
  ASSERT_TRUE(runUntil([&] { return opened.isReady(); }));
  ASSERT_TRUE(opened.hasError());
  try {
    std::rethrow_exception(opened.error());
  } catch (const SecretStoreError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(kKeyringLockedFailure)) << e.what();
  }
}

// No secret service on the bus: opening fails with the reason, and every call is refused.
TEST_F(LibsecretStoreTest, WithoutAServiceEveryCallIsRefused) {
  LibsecretStore store(kSchema);
  auto opened = store.open();
  ASSERT_TRUE(runUntil([&] { return opened.isReady(); }));
  EXPECT_TRUE(opened.hasError());
  EXPECT_THROW(store.read("token"), SecretStoreError);
  EXPECT_THROW(store.write("token", "x"), SecretStoreError);
  EXPECT_THROW(store.remove("token"), SecretStoreError);
  EXPECT_THROW(store.clear(), SecretStoreError);
}

}  // namespace
}  // namespace tk::prefs
