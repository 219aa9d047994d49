// Where values that must not sit in a plain file (tokens, passwords) are kept. The interface is
// what the preferences store and the app use; `LibsecretStore` keeps them in the desktop's secret
// service, `MemorySecretStore` in memory (tests). Calls are synchronous; a failure throws
// SecretStoreError and changes nothing.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace tk::prefs {

class SecretStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual std::optional<std::string> read(const std::string& key) = 0;
  virtual void write(const std::string& key, const std::string& value) = 0;
  virtual void remove(const std::string& key) = 0;
  // Removes every item of this store.
  virtual void clear() = 0;
};

// The desktop secret service (libsecret), items identified by the attribute "key" under the
// schema `schemaName` (for example "org.example.App.Preferences").
class LibsecretStore final : public SecretStore {
 public:
  explicit LibsecretStore(std::string schemaName, std::string labelPrefix = "");
  ~LibsecretStore() override;
  std::optional<std::string> read(const std::string& key) override;
  void write(const std::string& key, const std::string& value) override;
  void remove(const std::string& key) override;
  void clear() override;

 private:
  struct Schema;
  std::string labelPrefix_;
  Schema* schema_;
};

// An in-memory store; `failing` makes every call throw, to exercise error paths.
class MemorySecretStore final : public SecretStore {
 public:
  std::optional<std::string> read(const std::string& key) override {
    check();
    auto it = items.find(key);
    return it == items.end() ? std::nullopt : std::optional(it->second);
  }
  void write(const std::string& key, const std::string& value) override {
    check();
    items[key] = value;
  }
  void remove(const std::string& key) override {
    check();
    items.erase(key);
  }
  void clear() override {
    check();
    items.clear();
  }

  std::map<std::string, std::string> items;
  bool failing = false;

 private:
  void check() const {
    if (failing) throw SecretStoreError("secret store unavailable");
  }
};

}  // namespace tk::prefs
