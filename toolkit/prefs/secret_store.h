// Where values that must not sit in a plain file (tokens, passwords) are kept. The interface is
// what the preferences store and the app use; `LibsecretStore` keeps them in the desktop's secret
// service, `MemorySecretStore` in memory (tests).
//
// Reads answer at once. A change is taken at once (reads answer it from then on) or refused at
// once by throwing SecretStoreError, which changes nothing; where the secrets are kept may take
// long to answer (a desktop secret service that asks the user to unlock or create a keyring), so
// a change's outcome is told later, through its `Done`: empty once the change is kept, else why
// not. A store that answers at once calls `Done` before the call returns; otherwise it is called
// from the main loop, never after the store is gone. Main loop thread only.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "toolkit/async/future.h"

namespace tk::prefs {

// How a failure begins when the keyring that holds the secrets stayed locked (the user dismissed
// the prompt to unlock it, or the service refused): the user can mend that, unlike a missing or
// broken service.
inline constexpr char kKeyringLockedFailure[] = "the keyring stayed locked";

class SecretStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SecretStore {
 public:
  // The outcome of a change: empty when kept, else why it was not.
  using Done = std::function<void(const std::string& failure)>;

  virtual ~SecretStore() = default;
  // Makes the kept secrets readable (a store that needs no opening is open at once). Until the
  // future completes, and when it failed, every call throws SecretStoreError.
  virtual Future<void> open() { return makeReadyFuture(); }
  virtual std::optional<std::string> read(const std::string& key) = 0;
  virtual void write(const std::string& key, const std::string& value, Done done = {}) = 0;
  virtual void remove(const std::string& key, Done done = {}) = 0;
  // Removes every item of this store.
  virtual void clear(Done done = {}) = 0;
  // Whether the service shows the user a prompt of this store now (to unlock or create a
  // keyring): its change waits on the user, who sees it, however long that takes.
  virtual bool prompting() const { return false; }
};

// The desktop secret service through libsecret's asynchronous calls, items identified by the
// attribute "key" under the schema `schemaName` (for example "org.example.App.Preferences").
// `open` reads every item of the schema once into memory, unlocking the locked ones first through
// the service's prompt; reads answer from there. A store unlocks the keyring that keeps new items
// first (the service prompts when it is locked); a keyring that stays locked fails the change
// with kKeyringLockedFailure. Changes update that memory at once and go to the service one at a
// time, in the order made, so a later change to a key always lands after an earlier one, however
// late the service answers (a prompt the user answers minutes later still completes, and what
// was changed after it follows). A change the service refuses puts the key's value in memory
// back as the service holds it, unless a later change to the key is waiting. Nothing here limits
// how long the service takes: callers bound their own wait on `Done`. Destroying the store
// cancels what is still running; its `Done`s are then not called.
class LibsecretStore final : public SecretStore {
 public:
  explicit LibsecretStore(std::string schemaName, std::string labelPrefix = "");
  ~LibsecretStore() override;
  LibsecretStore(const LibsecretStore&) = delete;
  LibsecretStore& operator=(const LibsecretStore&) = delete;

  Future<void> open() override;
  std::optional<std::string> read(const std::string& key) override;
  void write(const std::string& key, const std::string& value, Done done = {}) override;
  void remove(const std::string& key, Done done = {}) override;
  void clear(Done done = {}) override;
  bool prompting() const override;

  struct State;  // shared with the service's callbacks

 private:
  std::shared_ptr<State> state_;
};

// An in-memory store; `failing` makes every call throw, to exercise error paths. With
// `holdAnswers` a change is taken at once but its `Done` waits until `answer` is called (a
// service that prompts and is answered later, or never). With `holdOpen` an `open` completes
// only when `finishOpen` is called (a service that prompts to unlock before it answers), every
// call throwing until then. `promptOpen` is what `prompting` answers.
class MemorySecretStore final : public SecretStore {
 public:
  Future<void> open() override {
    if (!holdOpen) return makeReadyFuture();
    opening_ = Promise<void>();
    openPending_ = true;
    return opening_->future();
  }
  // Completes the held `open`: opened, or refused (it then stays closed); false when none waits.
  bool finishOpen(bool opened = true) {
    if (!openPending_) return false;
    openPending_ = false;
    if (opened) {
      holdOpen = false;
      opening_->setValue();
    } else {
      failing = true;
      opening_->fail(SecretStoreError("the secret service refused to open"));
    }
    return true;
  }
  std::optional<std::string> read(const std::string& key) override {
    check();
    auto it = items.find(key);
    return it == items.end() ? std::nullopt : std::optional(it->second);
  }
  void write(const std::string& key, const std::string& value, Done done = {}) override {
    check();
    items[key] = value;
    told(std::move(done));
  }
  void remove(const std::string& key, Done done = {}) override {
    check();
    items.erase(key);
    told(std::move(done));
  }
  void clear(Done done = {}) override {
    check();
    items.clear();
    told(std::move(done));
  }
  // Answers the oldest held change with `failure` (empty: kept); false when none is held.
  bool answer(const std::string& failure = "") {
    if (held_.empty()) return false;
    Done done = std::move(held_.front());
    held_.pop_front();
    if (done) done(failure);
    return true;
  }
  std::size_t heldAnswers() const { return held_.size(); }
  bool prompting() const override { return promptOpen; }

  std::map<std::string, std::string> items;
  bool failing = false;
  bool holdAnswers = false;
  bool holdOpen = false;
  bool promptOpen = false;

 private:
  void check() const {
    if (failing || openPending_) throw SecretStoreError("secret store unavailable");
  }
  void told(Done done) {
    if (holdAnswers) {
      held_.push_back(std::move(done));
    } else if (done) {
      done("");
    }
  }
  std::deque<Done> held_;
  std::optional<Promise<void>> opening_;
  bool openPending_ = false;
};

}  // namespace tk::prefs
