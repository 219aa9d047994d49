// The value types of the profile feature: a profile (remote, downloaded from a subscription URL,
// or local, pasted content), its update options, the subscription figures of a remote profile,
// the sort keys of the profile list and the failures of profile operations. Immutable values
// with value equality; copies with changed fields are made by copying and assigning.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/core/database/tables.h"
#include "app/core/localization/translations.h"
#include "app/core/model/failures.h"
#include "toolkit/sql/codecs.h"

namespace app::features::profile {

using tk::sql::DateTime;
using WallTime = std::chrono::system_clock::time_point;

// The largest 64-bit value: an unlimited traffic allowance.
inline constexpr std::int64_t kUnlimitedTotal = INT64_MAX;
// 92233720368 s after the epoch (in the year 4892): a subscription without an end.
inline constexpr std::int64_t kNoExpirySeconds = 92233720368;

// The current local time as the profile rows store it.
DateTime localNow(WallTime now = std::chrono::system_clock::now());
DateTime localTime(WallTime at);

struct ProfileOptions {
  std::chrono::seconds updateInterval{0};
  bool operator==(const ProfileOptions&) const = default;
  std::string toString() const;
};

struct SubscriptionInfo {
  std::int64_t upload = 0;
  std::int64_t download = 0;
  std::int64_t total = 0;
  DateTime expire{};
  std::optional<std::string> webPageUrl{};
  std::optional<std::string> supportUrl{};
  bool operator==(const SubscriptionInfo&) const = default;

  bool isExpired(WallTime now = std::chrono::system_clock::now()) const;
  // (upload + download) / total, clamped to 0..1.
  double ratio() const;
  // expire - now; negative once expired.
  std::chrono::microseconds remaining(WallTime now = std::chrono::system_clock::now()) const;
  std::string toString() const;
};

// Stored by member name in the `type` column.
using ProfileType = core::database::ProfileType;

struct RemoteProfileEntity {
  std::string id;
  bool active = false;
  std::string name;
  std::string url;
  DateTime lastUpdate{};
  std::optional<std::string> testUrl{};
  std::optional<ProfileOptions> options{};
  std::optional<SubscriptionInfo> subInfo{};
  bool operator==(const RemoteProfileEntity&) const = default;
};

struct LocalProfileEntity {
  std::string id;
  bool active = false;
  std::string name;
  DateTime lastUpdate{};
  std::optional<std::string> testUrl{};
  bool operator==(const LocalProfileEntity&) const = default;
};

class ProfileEntity {
 public:
  ProfileEntity(RemoteProfileEntity r) : v_(std::move(r)) {}
  ProfileEntity(LocalProfileEntity l) : v_(std::move(l)) {}

  const std::string& id() const;
  bool active() const;
  const std::string& name() const;
  const DateTime& lastUpdate() const;
  const std::optional<std::string>& testUrl() const;

  ProfileType type() const { return isRemote() ? ProfileType::remote : ProfileType::local; }
  bool isRemote() const { return v_.index() == 0; }
  const RemoteProfileEntity* remote() const { return std::get_if<0>(&v_); }
  const LocalProfileEntity* local() const { return std::get_if<1>(&v_); }
  RemoteProfileEntity* remote() { return std::get_if<0>(&v_); }
  LocalProfileEntity* local() { return std::get_if<1>(&v_); }

  // A copy with `active` replaced, whatever the variant.
  ProfileEntity withActive(bool active) const;

  bool operator==(const ProfileEntity&) const = default;
  // "ProfileEntity.remote(id: ..., ...)" or "ProfileEntity.local(...)", fields in order.
  std::string toString() const;

 private:
  std::variant<RemoteProfileEntity, LocalProfileEntity> v_;
};

enum class ProfilesSort { lastUpdate, name };
enum class SortMode { ascending, descending };

struct ProfilesSortChoice {
  ProfilesSort by = ProfilesSort::lastUpdate;
  SortMode mode = SortMode::ascending;
  bool operator==(const ProfilesSortChoice&) const = default;
};

// "Recently Updated" / "Alphabetically" in English.
std::string present(ProfilesSort sort, const core::localization::Translations& t);
// "ProfileType.remote", "ProfilesSort.name", "SortMode.ascending".
std::string toString(ProfileType v);
std::string toString(ProfilesSort v);
std::string toString(SortMode v);

// The failures of profile operations.
class ProfileFailure : public virtual core::model::Failure {
 public:
  virtual std::string toString() const = 0;
  virtual bool equals(const ProfileFailure& other) const = 0;
};

class ProfileUnexpectedFailure final : public ProfileFailure,
                                       public core::model::UnexpectedFailure {
 public:
  using core::model::UnexpectedFailure::UnexpectedFailure;
  core::model::PresentationPair present(const core::localization::Translations& t) const override;
  std::string toString() const override;
  // Equal when both errors have the same text.
  bool equals(const ProfileFailure& other) const override;
};

class ProfileNotFoundFailure final : public ProfileFailure {
 public:
  core::model::PresentationPair present(const core::localization::Translations& t) const override;
  std::string toString() const override { return "ProfileFailure.notFound()"; }
  bool equals(const ProfileFailure& other) const override;
};

// The text with which the core refused a configuration; never sent to the crash reporter.
class ProfileInvalidConfigFailure final : public ProfileFailure,
                                          public core::model::ExpectedFailure {
 public:
  explicit ProfileInvalidConfigFailure(std::optional<std::string> message = std::nullopt)
      : message_(std::move(message)) {}
  const std::optional<std::string>& message() const { return message_; }
  core::model::PresentationPair present(const core::localization::Translations& t) const override;
  std::string toString() const override;
  bool equals(const ProfileFailure& other) const override;

 private:
  std::optional<std::string> message_;
};

// A download that is no profile at all (an empty body, an HTML page): the update failed and the
// stored profile stays as it was; `reason` names what came instead.
class ProfileNotAProfileFailure final : public ProfileFailure, public core::model::ExpectedFailure {
 public:
  explicit ProfileNotAProfileFailure(std::string reason) : reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }
  // "The subscription answered with <reason>, not a profile. Nothing stored was changed; ...".
  std::string message() const;
  core::model::PresentationPair present(const core::localization::Translations& t) const override;
  std::string toString() const override;
  bool equals(const ProfileFailure& other) const override;

 private:
  std::string reason_;
};

// An update asked for while one of the same profile still runs; the running one goes on.
class ProfileUpdateRunningFailure final : public ProfileFailure,
                                          public core::model::ExpectedFailure {
 public:
  core::model::PresentationPair present(const core::localization::Translations& t) const override;
  std::string toString() const override { return "ProfileFailure.updateRunning()"; }
  bool equals(const ProfileFailure& other) const override;
};

using ProfileFailurePtr = std::shared_ptr<const ProfileFailure>;

// Results of the profile operations: a failure or a value.
template <class T>
using ProfileResult = std::expected<T, ProfileFailurePtr>;

// `error` is what a repository caught where it arose; profile failures never travel as
// exceptions, so it is never one of them.
ProfileFailurePtr unexpectedFailure(std::exception_ptr error,
                                    std::optional<std::string> stackTrace = std::nullopt);
ProfileFailurePtr unexpectedFailure(const std::string& error);
ProfileFailurePtr notFoundFailure();
ProfileFailurePtr invalidConfigFailure(std::optional<std::string> message);
ProfileFailurePtr notAProfileFailure(std::string reason);
ProfileFailurePtr updateRunningFailure();

// Text forms used in logs: an ISO-like local date-time and a duration as H:MM:SS.micro.
// The wall-clock reading of `instant` moved by `offset`: "YYYY-MM-DD<sep>hh:mm:ss.mmm", with the
// microseconds' last three digits appended when they are not zero.
std::string formatWallClock(std::chrono::sys_time<std::chrono::microseconds> instant,
                            std::chrono::seconds offset, char separator);
std::string describe(const DateTime& t);
std::string describe(std::chrono::microseconds d);

}  // namespace app::features::profile
