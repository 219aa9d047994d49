// One persisted setting: a key of the preferences store with a default, optional conversions
// between the app's value type T and the stored form P, and an optional validator. Reading never
// fails (every problem answers the default, with a warning line); writing answers whether the
// value was stored, and a value the store could not keep (a full disk) is also reported to the
// user with its reason. Values of secret keys never appear in the log. Main loop thread only.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "app/core/logger/logger.h"
#include "app/core/preferences/shared_preferences.h"

namespace app::core::preferences {

// A stored value of a kind the store cannot hold.
class InvalidTypeError : public std::runtime_error {
 public:
  InvalidTypeError() : std::runtime_error("Invalid Type") {}
};

// Tells the user through the in-app messages that a setting was not saved, and why (`reason`, the
// store's write error; may be empty). The stored value stays what it was.
void reportUnsavedPreference(const std::string& key, const std::string& reason);

template <class V>
std::string preferenceText(const V& v) {
  if constexpr (std::is_same_v<V, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<V, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
    return out + "]";
  } else if constexpr (std::is_arithmetic_v<V>) {
    std::ostringstream s;
    s << v;
    return s.str();
  } else {
    return logger::readableTypeName(typeid(V));
  }
}

template <class T, class P = T>
class PreferencesEntry : public logger::InfraLogger {
 public:
  struct Options {
    std::function<T(const P&)> mapFrom{};
    std::function<P(const T&)> mapTo{};
    std::function<bool(const T&)> validator{};
  };

  PreferencesEntry(Store& store, std::string key, T defaultValue, Options options = {})
      : store_(store),
        key_(std::move(key)),
        defaultValue_(std::move(defaultValue)),
        options_(std::move(options)) {}

  const std::string& key() const { return key_; }
  const T& defaultValue() const { return defaultValue_; }
  Store& store() const { return store_; }

  T read() const {
    loggy().debug("getting persisted preference [" + key_ + "](" + typeName() + ")");
    try {
      std::optional<T> value;
      if (options_.mapFrom) {
        if (auto stored = get<P>()) value = options_.mapFrom(*stored);
      } else {
        value = get<T>();
      }
      if (!value) return defaultValue_;
      if (options_.validator && !options_.validator(*value)) return defaultValue_;
      return *value;
    } catch (const std::exception& e) {
      loggy().warning("error getting preference[" + key_ + "]: " + e.what(),
                      std::current_exception());
      return defaultValue_;
    }
  }

  bool write(const T& value) const {
    P stored = toStored(value);
    loggy().debug("updating preference [" + key_ + "](" + typeName() + ") to [" + shown(stored) +
                  "]");
    try {
      if (options_.validator && !options_.validator(value)) {
        loggy().warning("invalid value [" + shown(value) + "] for preference [" + key_ + "](" +
                        typeName() + ")");
        return false;
      }
      if (set(stored)) return true;
      reportUnsavedPreference(key_, store_.lastWriteError());
      return false;
    } catch (const std::exception& e) {
      loggy().warning("error updating preference[" + key_ + "]: " + e.what(),
                      std::current_exception());
      reportUnsavedPreference(key_, e.what());
      return false;
    }
  }

  // Converts a stored-form value and writes it; the converted value on success.
  std::optional<T> writeRaw(const P& stored) const {
    try {
      T value = options_.mapFrom ? options_.mapFrom(stored) : castStored(stored);
      if (write(value)) return value;
    } catch (const std::exception& e) {
      loggy().warning("error updating preference[" + key_ + "]: " + e.what(),
                      std::current_exception());
    }
    return std::nullopt;
  }

  void remove() const {
    try {
      store_.remove(key_);
    } catch (const std::exception& e) {
      loggy().warning("error removing preference[" + key_ + "]: " + e.what(),
                      std::current_exception());
    }
  }

  P toStored(const T& value) const {
    if (options_.mapTo) return options_.mapTo(value);
    if constexpr (std::is_convertible_v<T, P>) {
      return static_cast<P>(value);
    } else {
      throw InvalidTypeError();
    }
  }

 private:
  static std::string typeName() { return logger::readableTypeName(typeid(T)); }

  template <class V>
  std::string shown(const V& v) const {
    // A secret's value stays out of the log; the key alone says what changed.
    if (isSecretPreferenceKey(key_)) return "***";
    return preferenceText(v);
  }

  static T castStored(const P& stored) {
    if constexpr (std::is_convertible_v<P, T>) {
      return static_cast<T>(stored);
    } else {
      throw InvalidTypeError();
    }
  }

  template <class V>
  std::optional<V> get() const {
    if constexpr (std::is_same_v<V, std::string>) {
      return store_.getString(key_);
    } else if constexpr (std::is_same_v<V, bool>) {
      return store_.getBool(key_);
    } else if constexpr (std::is_integral_v<V>) {
      auto v = store_.getInt(key_);
      if (!v) return std::nullopt;
      return static_cast<V>(*v);
    } else if constexpr (std::is_floating_point_v<V>) {
      return store_.getDouble(key_);
    } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
      return store_.getStringList(key_);
    } else {
      throw InvalidTypeError();
    }
  }

  bool set(const P& stored) const {
    if constexpr (std::is_same_v<P, std::string>) {
      return store_.setString(key_, stored);
    } else if constexpr (std::is_same_v<P, bool>) {
      return store_.setBool(key_, stored);
    } else if constexpr (std::is_integral_v<P>) {
      return store_.setInt(key_, static_cast<std::int64_t>(stored));
    } else if constexpr (std::is_floating_point_v<P>) {
      return store_.setDouble(key_, static_cast<double>(stored));
    } else if constexpr (std::is_same_v<P, std::vector<std::string>>) {
      return store_.setStringList(key_, stored);
    } else {
      throw InvalidTypeError();
    }
  }

  Store& store_;
  std::string key_;
  T defaultValue_;
  Options options_;
};

}  // namespace app::core::preferences
