// The persistent key-value preferences store: one JSON object in one file, each value a string,
// bool, 64-bit integer, double or list of strings. Values live in memory, so reads are immediate;
// every change is applied in memory and the whole file rewritten atomically (see atomic_file.h)
// before the call returns. When the file cannot be written, the change is undone and the call
// answers false, so memory and disk never disagree.
//
// Keys for which `isSecret` holds are kept in the secret store instead of the file (strings only);
// such a key found in the file at load (written by an older build) is moved there, or, when the
// secret store is unavailable then, on its first read after it is available again. The file's
// copy goes only once the secret store says it kept the value, so a store that refuses it later
// loses nothing.
//
// Keys are stored in the file with `keyPrefix` in front; entries of the file this store does not
// understand (other prefixes, other JSON types) are kept as they are. Main loop thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "base/atomic_file.h"
#include "toolkit/async/stream.h"
#include "toolkit/prefs/secret_store.h"

namespace tk::prefs {

using StringList = std::vector<std::string>;
using PrefValue = std::variant<std::string, bool, std::int64_t, double, StringList>;

// The file exists but is no JSON object (or cannot be read).
class PrefsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A stored value read as another kind.
class PrefsTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Preferences {
 public:
  struct Options {
    std::filesystem::path file{};
    std::string keyPrefix{};
    std::function<bool(const std::string& key)> isSecret{};
    SecretStore* secrets = nullptr;  // required when isSecret is set; not owned
    base::AtomicWriteOptions write{};
  };

  // Reads the file. A missing file is an empty store; an empty one (no write of this store leaves
  // that) or anything else unreadable throws PrefsError and leaves the file alone. Leftover
  // temporary files of an interrupted write are removed.
  static std::unique_ptr<Preferences> load(Options options);

  bool contains(const std::string& key) const;
  std::vector<std::string> keys() const;
  std::optional<PrefValue> get(const std::string& key) const;

  // Nothing when missing; PrefsTypeError when the stored value is of another kind.
  std::optional<std::string> getString(const std::string& key) const;
  std::optional<bool> getBool(const std::string& key) const;
  std::optional<std::int64_t> getInt(const std::string& key) const;
  std::optional<double> getDouble(const std::string& key) const;
  std::optional<StringList> getStringList(const std::string& key) const;

  // For a secret key the secret store takes the value at once and tells later whether it kept
  // it: `kept` is then called as the store's `Done` is (see secret_store.h). For any other key
  // `kept` is called with "" once the file holds the value. Not called when the answer is false.
  bool setString(const std::string& key, const std::string& value, SecretStore::Done kept = {});
  bool setBool(const std::string& key, bool value);
  bool setInt(const std::string& key, std::int64_t value);
  bool setDouble(const std::string& key, double value);
  bool setStringList(const std::string& key, const StringList& value);
  bool set(const std::string& key, const PrefValue& value);
  bool remove(const std::string& key);
  // Removes every key of this store, secrets included. The file's keys go even when the secret
  // store cannot remove the secrets now (it is unavailable): those stay there, and
  // `secretsError`, when given, says why (empty when they went). False only when the file could
  // not be written.
  bool clear(std::string* secretsError = nullptr);

  // Whether the secret store shows the user a prompt now (see SecretStore::prompting).
  bool secretsPrompting() const {
    return options_.secrets != nullptr && options_.secrets->prompting();
  }

  // Why the last change could not be stored (the file's write error, such as a full disk); empty
  // when the last change was stored.
  const std::string& lastWriteError() const { return lastWriteError_; }

  // The key of every successful change, delivered from the main loop.
  Stream<std::string> changes() const { return changes_.stream(); }

 private:
  explicit Preferences(Options options) : options_(std::move(options)) {}
  bool secret(const std::string& key) const;
  std::optional<std::string> secretString(const std::string& key) const;
  bool persist(const nlohmann::ordered_json& next);
  std::optional<nlohmann::ordered_json> raw(const std::string& key) const;
  bool setRaw(const std::string& key, nlohmann::ordered_json value);
  // Called once the secret store kept `value` for `key`: the file's copy of the key goes, unless
  // it changed meanwhile. Safe to call after this store is gone.
  SecretStore::Done dropFileCopyOnceKept(const std::string& key);

  Options options_;
  nlohmann::ordered_json doc_ = nlohmann::ordered_json::object();
  std::string lastWriteError_;
  mutable StreamController<std::string> changes_;
  // What late answers of the secret store find: this store, or nothing once it is gone.
  std::shared_ptr<Preferences*> self_ = std::make_shared<Preferences*>(this);
};

}  // namespace tk::prefs
