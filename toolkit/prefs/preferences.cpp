#include "toolkit/prefs/preferences.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include "base/nesting_limit.h"

namespace tk::prefs {
namespace {

using Json = nlohmann::ordered_json;

bool isStringList(const Json& j) {
  if (!j.is_array()) return false;
  for (const auto& e : j) {
    if (!e.is_string()) return false;
  }
  return true;
}

[[noreturn]] void wrongKind(const std::string& key, const char* wanted, const Json& j) {
  throw PrefsTypeError("preference '" + key + "' is " + j.type_name() + ", not " + wanted);
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

std::unique_ptr<Preferences> Preferences::load(Options options) {
  if (options.isSecret && !options.secrets) {
    throw std::invalid_argument("secret keys need a secret store");
  }
  std::unique_ptr<Preferences> prefs(new Preferences(std::move(options)));
  const auto& file = prefs->options_.file;
  base::removeStaleTemporaries(file);
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return prefs;
  std::ifstream in(file, std::ios::binary);
  if (!in) throw PrefsError("cannot read preferences file " + file.string());
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  // Every write of this store leaves at least "{}": an empty file is what a failed write of
  // something else left, and says nothing of what the settings were.
  if (blank(text)) throw PrefsError("preferences file " + file.string() + " is empty");
  if (!base::jsonNestingWithin(text)) {
    throw PrefsError("preferences file " + file.string() + ": " + base::nestingTooDeepMessage());
  }
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    throw PrefsError("preferences file " + file.string() + " is not a JSON object");
  }
  prefs->doc_ = std::move(doc);

  // Secrets written in the clear by an older build move to the secret store; one that cannot be
  // moved stays where it is rather than being lost.
  if (prefs->options_.isSecret) {
    std::vector<std::pair<std::string, std::string>> inTheClear;
    const auto& prefix = prefs->options_.keyPrefix;
    for (auto it = prefs->doc_.begin(); it != prefs->doc_.end(); ++it) {
      if (it.key().compare(0, prefix.size(), prefix) != 0 || !it.value().is_string()) continue;
      const std::string key = it.key().substr(prefix.size());
      if (prefs->options_.isSecret(key))
        inTheClear.emplace_back(key, it.value().get<std::string>());
    }
    for (const auto& [key, value] : inTheClear) {
      try {
        prefs->options_.secrets->write(key, value, prefs->dropFileCopyOnceKept(key));
      } catch (const SecretStoreError&) {
      }
    }
  }
  return prefs;
}

SecretStore::Done Preferences::dropFileCopyOnceKept(const std::string& key) {
  auto copy = raw(key);
  std::weak_ptr<Preferences*> self = self_;
  return [self, key, copy](const std::string& failure) {
    auto alive = self.lock();
    if (!alive || !failure.empty()) return;
    Preferences& prefs = **alive;
    if (!copy || prefs.raw(key) != copy) return;
    Json next = prefs.doc_;
    next.erase(prefs.options_.keyPrefix + key);
    // The value stays the same, so this is no change a caller could see; only where it is kept.
    prefs.persist(next);
  };
}

std::optional<std::string> Preferences::secretString(const std::string& key) const {
  auto inFile = raw(key);
  if (inFile && !inFile->is_string()) inFile.reset();
  std::optional<std::string> stored;
  try {
    stored = options_.secrets->read(key);
  } catch (const SecretStoreError&) {
    // The secret store is unavailable: the copy an older build left in the file still answers.
    if (inFile) return inFile->get<std::string>();
    throw;
  }
  if (stored || !inFile) return stored;
  // Left in the file because the secret store was unavailable at load: moved on this first read.
  std::string value = inFile->get<std::string>();
  auto* self = const_cast<Preferences*>(this);
  try {
    options_.secrets->write(key, value, self->dropFileCopyOnceKept(key));
  } catch (const SecretStoreError&) {
  }
  return value;
}

bool Preferences::secret(const std::string& key) const {
  return options_.isSecret && options_.isSecret(key);
}

std::optional<Json> Preferences::raw(const std::string& key) const {
  auto it = doc_.find(options_.keyPrefix + key);
  if (it == doc_.end()) return std::nullopt;
  return *it;
}

bool Preferences::persist(const Json& next) {
  try {
    base::throwOnFileError(base::writeFileAtomically(options_.file, next.dump(), options_.write));
  } catch (const std::exception& e) {
    lastWriteError_ = e.what();
    return false;
  }
  lastWriteError_.clear();
  doc_ = next;
  return true;
}

bool Preferences::setRaw(const std::string& key, Json value) {
  Json next = doc_;
  next[options_.keyPrefix + key] = std::move(value);
  if (!persist(next)) return false;
  changes_.add(key);
  return true;
}

bool Preferences::contains(const std::string& key) const {
  if (secret(key)) {
    try {
      return secretString(key).has_value();
    } catch (const SecretStoreError&) {
      return false;
    }
  }
  return raw(key).has_value();
}

std::vector<std::string> Preferences::keys() const {
  std::vector<std::string> out;
  const auto& prefix = options_.keyPrefix;
  for (auto it = doc_.begin(); it != doc_.end(); ++it) {
    if (it.key().compare(0, prefix.size(), prefix) == 0)
      out.push_back(it.key().substr(prefix.size()));
  }
  return out;
}

std::optional<PrefValue> Preferences::get(const std::string& key) const {
  if (secret(key)) {
    auto v = secretString(key);
    return v ? std::optional<PrefValue>(*v) : std::nullopt;
  }
  auto j = raw(key);
  if (!j) return std::nullopt;
  if (j->is_string()) return j->get<std::string>();
  if (j->is_boolean()) return j->get<bool>();
  if (j->is_number_integer()) return j->get<std::int64_t>();
  if (j->is_number_float()) return j->get<double>();
  if (isStringList(*j)) return j->get<StringList>();
  throw PrefsTypeError("preference '" + key + "' holds an unsupported " + j->type_name());
}

std::optional<std::string> Preferences::getString(const std::string& key) const {
  if (secret(key)) return secretString(key);
  auto j = raw(key);
  if (!j) return std::nullopt;
  if (!j->is_string()) wrongKind(key, "string", *j);
  return j->get<std::string>();
}

std::optional<bool> Preferences::getBool(const std::string& key) const {
  auto j = raw(key);
  if (!j) return std::nullopt;
  if (!j->is_boolean()) wrongKind(key, "boolean", *j);
  return j->get<bool>();
}

std::optional<std::int64_t> Preferences::getInt(const std::string& key) const {
  auto j = raw(key);
  if (!j) return std::nullopt;
  if (!j->is_number_integer()) wrongKind(key, "integer", *j);
  return j->get<std::int64_t>();
}

std::optional<double> Preferences::getDouble(const std::string& key) const {
  auto j = raw(key);
  if (!j) return std::nullopt;
  if (!j->is_number_float()) wrongKind(key, "double", *j);
  return j->get<double>();
}

std::optional<StringList> Preferences::getStringList(const std::string& key) const {
  auto j = raw(key);
  if (!j) return std::nullopt;
  if (!isStringList(*j)) wrongKind(key, "list of strings", *j);
  return j->get<StringList>();
}

bool Preferences::setString(const std::string& key, const std::string& value,
                            SecretStore::Done kept) {
  if (!secret(key)) {
    if (!setRaw(key, value)) return false;
    if (kept) kept("");
    return true;
  }
  // An older build's copy in the file goes once the new value is kept.
  auto dropCopy = dropFileCopyOnceKept(key);
  try {
    options_.secrets->write(key, value,
                            [dropCopy, kept = std::move(kept)](const std::string& failure) {
                              dropCopy(failure);
                              if (kept) kept(failure);
                            });
  } catch (const SecretStoreError&) {
    return false;
  }
  changes_.add(key);
  return true;
}

bool Preferences::setBool(const std::string& key, bool value) {
  return !secret(key) && setRaw(key, value);
}

bool Preferences::setInt(const std::string& key, std::int64_t value) {
  return !secret(key) && setRaw(key, value);
}

bool Preferences::setDouble(const std::string& key, double value) {
  if (secret(key) || !std::isfinite(value)) return false;  // JSON has no NaN or infinity
  return setRaw(key, value);
}

bool Preferences::setStringList(const std::string& key, const StringList& value) {
  return !secret(key) && setRaw(key, value);
}

bool Preferences::set(const std::string& key, const PrefValue& value) {
  return std::visit(
      [&](const auto& v) -> bool {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) return setString(key, v);
        if constexpr (std::is_same_v<V, bool>) return setBool(key, v);
        if constexpr (std::is_same_v<V, std::int64_t>) return setInt(key, v);
        if constexpr (std::is_same_v<V, double>) return setDouble(key, v);
        if constexpr (std::is_same_v<V, StringList>) return setStringList(key, v);
      },
      value);
}

bool Preferences::remove(const std::string& key) {
  if (secret(key)) {
    try {
      options_.secrets->remove(key);
    } catch (const SecretStoreError&) {
      return false;
    }
  }
  if (!raw(key)) {
    if (secret(key)) changes_.add(key);
    return true;
  }
  Json next = doc_;
  next.erase(options_.keyPrefix + key);
  if (!persist(next)) return false;
  changes_.add(key);
  return true;
}

bool Preferences::clear(std::string* secretsError) {
  if (secretsError) secretsError->clear();
  if (options_.secrets && options_.isSecret) {
    try {
      options_.secrets->clear();
    } catch (const SecretStoreError& e) {
      if (secretsError) *secretsError = e.what();
    }
  }
  auto removed = keys();
  Json next = Json::object();
  const auto& prefix = options_.keyPrefix;
  for (auto it = doc_.begin(); it != doc_.end(); ++it) {
    if (it.key().compare(0, prefix.size(), prefix) != 0) next[it.key()] = it.value();
  }
  if (!persist(next)) return false;
  for (auto& k : removed) changes_.add(k);
  return true;
}

}  // namespace tk::prefs
