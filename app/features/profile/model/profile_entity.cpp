#include "app/features/profile/model/profile_entity.h"

#include <algorithm>
#include <cstdio>

#include "app/core/logger/logger.h"
#include "toolkit/async/result.h"

namespace app::features::profile {
namespace {

using core::model::PresentationPair;
using std::chrono::microseconds;

std::string text(const core::localization::Translations& t, const std::string& key) {
  if (auto v = t[key]) {
    if (auto* s = std::get_if<std::string>(&*v)) return *s;
  }
  return key;
}

std::string opt(const std::optional<std::string>& v) { return v ? *v : "null"; }
std::string boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

DateTime localTime(WallTime at) {
  return DateTime{std::chrono::time_point_cast<microseconds>(at), false};
}
DateTime localNow(WallTime now) { return localTime(now); }

std::string formatWallClock(std::chrono::sys_time<microseconds> instant,
                            std::chrono::seconds offset, char separator) {
  auto local = instant + offset;
  auto day = std::chrono::floor<std::chrono::days>(local);
  std::chrono::year_month_day ymd(day);
  std::chrono::hh_mm_ss hms(std::chrono::duration_cast<microseconds>(local - day));
  char buf[64];
  long long micros = hms.subseconds().count();
  std::snprintf(
      buf, sizeof buf, "%04d-%02u-%02u%c%02lld:%02lld:%02lld.%03lld", static_cast<int>(ymd.year()),
      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), separator,
      static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
      static_cast<long long>(hms.seconds().count()), micros / 1000);
  std::string out = buf;
  if (micros % 1000 != 0) {
    std::snprintf(buf, sizeof buf, "%03lld", micros % 1000);
    out += buf;
  }
  return out;
}

std::string describe(const DateTime& t) {
  // The local wall-clock reading: the instant moved by the zone's offset at that instant.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.instant);
  auto offset = t.utc ? std::chrono::seconds(0) : tk::sql::systemLocalOffset(secs);
  std::string out = formatWallClock(t.instant, offset, ' ');
  if (t.utc) out += "Z";
  return out;
}

std::string describe(microseconds d) {
  bool negative = d.count() < 0;
  long long us = negative ? -d.count() : d.count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%lld:%02lld:%02lld.%06lld", negative ? "-" : "",
                us / 3600000000LL, (us / 60000000LL) % 60, (us / 1000000LL) % 60, us % 1000000LL);
  return buf;
}

std::string ProfileOptions::toString() const {
  return "ProfileOptions(updateInterval: " + describe(microseconds(updateInterval)) + ")";
}

bool SubscriptionInfo::isExpired(WallTime now) const {
  return expire.instant <= std::chrono::time_point_cast<microseconds>(now);
}

double SubscriptionInfo::ratio() const {
  if (total == 0) return upload + download > 0 ? 1.0 : 0.0;
  double r =
      (static_cast<double>(upload) + static_cast<double>(download)) / static_cast<double>(total);
  return std::clamp(r, 0.0, 1.0);
}

microseconds SubscriptionInfo::remaining(WallTime now) const {
  return expire.instant - std::chrono::time_point_cast<microseconds>(now);
}

std::string SubscriptionInfo::toString() const {
  return "SubscriptionInfo(upload: " + std::to_string(upload) +
         ", download: " + std::to_string(download) + ", total: " + std::to_string(total) +
         ", expire: " + describe(expire) + ", webPageUrl: " + opt(webPageUrl) +
         ", supportUrl: " + opt(supportUrl) + ")";
}

const std::string& ProfileEntity::id() const {
  return std::visit([](auto& p) -> const std::string& { return p.id; }, v_);
}
bool ProfileEntity::active() const {
  return std::visit([](auto& p) { return p.active; }, v_);
}
const std::string& ProfileEntity::name() const {
  return std::visit([](auto& p) -> const std::string& { return p.name; }, v_);
}
const DateTime& ProfileEntity::lastUpdate() const {
  return std::visit([](auto& p) -> const DateTime& { return p.lastUpdate; }, v_);
}
const std::optional<std::string>& ProfileEntity::testUrl() const {
  return std::visit([](auto& p) -> const std::optional<std::string>& { return p.testUrl; }, v_);
}

ProfileEntity ProfileEntity::withActive(bool active) const {
  ProfileEntity copy = *this;
  std::visit([active](auto& p) { p.active = active; }, copy.v_);
  return copy;
}

std::string ProfileEntity::toString() const {
  return std::visit(
      tk::Overloaded{[](const RemoteProfileEntity& p) {
                       return "ProfileEntity.remote(id: " + p.id +
                              ", active: " + boolText(p.active) + ", name: " + p.name +
                              ", url: " + p.url + ", lastUpdate: " + describe(p.lastUpdate) +
                              ", testUrl: " + opt(p.testUrl) +
                              ", options: " + (p.options ? p.options->toString() : "null") +
                              ", subInfo: " + (p.subInfo ? p.subInfo->toString() : "null") + ")";
                     },
                     [](const LocalProfileEntity& p) {
                       return "ProfileEntity.local(id: " + p.id +
                              ", active: " + boolText(p.active) + ", name: " + p.name +
                              ", lastUpdate: " + describe(p.lastUpdate) +
                              ", testUrl: " + opt(p.testUrl) + ")";
                     }},
      v_);
}

std::string present(ProfilesSort sort, const core::localization::Translations& t) {
  return text(
      t, sort == ProfilesSort::lastUpdate ? "profile.sortBy.lastUpdate" : "profile.sortBy.name");
}

std::string toString(ProfileType v) {
  return v == ProfileType::remote ? "ProfileType.remote" : "ProfileType.local";
}
std::string toString(ProfilesSort v) {
  return v == ProfilesSort::lastUpdate ? "ProfilesSort.lastUpdate" : "ProfilesSort.name";
}
std::string toString(SortMode v) {
  return v == SortMode::ascending ? "SortMode.ascending" : "SortMode.descending";
}

PresentationPair ProfileUnexpectedFailure::present(
    const core::localization::Translations& t) const {
  if (auto damaged = core::model::damagedDatabasePair(error())) return *damaged;
  return {text(t, "failure.profiles.unexpected"), std::nullopt};
}
std::string ProfileUnexpectedFailure::toString() const {
  return "ProfileFailure.unexpected(error: " +
         (error() ? core::logger::describeError(error()) : std::string("null")) +
         ", stackTrace: " + opt(stackTrace()) + ")";
}
bool ProfileUnexpectedFailure::equals(const ProfileFailure& other) const {
  auto* o = dynamic_cast<const ProfileUnexpectedFailure*>(&other);
  if (!o) return false;
  if (!error() || !o->error()) return !error() && !o->error();
  return core::logger::describeError(error()) == core::logger::describeError(o->error());
}

PresentationPair ProfileNotFoundFailure::present(const core::localization::Translations& t) const {
  return {text(t, "failure.profiles.notFound"), std::nullopt};
}
bool ProfileNotFoundFailure::equals(const ProfileFailure& other) const {
  return dynamic_cast<const ProfileNotFoundFailure*>(&other) != nullptr;
}

PresentationPair ProfileInvalidConfigFailure::present(
    const core::localization::Translations& t) const {
  return {text(t, "failure.profiles.invalidConfig"), message_};
}
std::string ProfileInvalidConfigFailure::toString() const {
  return "ProfileFailure.invalidConfig(message: " + opt(message_) + ")";
}
bool ProfileInvalidConfigFailure::equals(const ProfileFailure& other) const {
  auto* o = dynamic_cast<const ProfileInvalidConfigFailure*>(&other);
  return o && o->message_ == message_;
}

std::string ProfileNotAProfileFailure::message() const {
  return "The subscription answered with " + reason_ +
         ", not a profile. Nothing stored was changed; try again later.";
}
PresentationPair ProfileNotAProfileFailure::present(
    const core::localization::Translations& t) const {
  return {text(t, "failure.profiles.invalidConfig"), message()};
}
std::string ProfileNotAProfileFailure::toString() const {
  return "ProfileFailure.notAProfile(reason: " + reason_ + ")";
}
bool ProfileNotAProfileFailure::equals(const ProfileFailure& other) const {
  auto* o = dynamic_cast<const ProfileNotAProfileFailure*>(&other);
  return o && o->reason_ == reason_;
}

PresentationPair ProfileUpdateRunningFailure::present(
    const core::localization::Translations& t) const {
  return {text(t, "failure.profiles.updateRunning"), std::nullopt};
}
bool ProfileUpdateRunningFailure::equals(const ProfileFailure& other) const {
  return dynamic_cast<const ProfileUpdateRunningFailure*>(&other) != nullptr;
}

ProfileFailurePtr unexpectedFailure(std::exception_ptr error,
                                    std::optional<std::string> stackTrace) {
  return std::make_shared<ProfileUnexpectedFailure>(std::move(error), std::move(stackTrace));
}
ProfileFailurePtr unexpectedFailure(const std::string& error) {
  return std::make_shared<ProfileUnexpectedFailure>(
      std::make_exception_ptr(std::runtime_error(error)));
}
ProfileFailurePtr notFoundFailure() { return std::make_shared<ProfileNotFoundFailure>(); }
ProfileFailurePtr invalidConfigFailure(std::optional<std::string> message) {
  return std::make_shared<ProfileInvalidConfigFailure>(std::move(message));
}
ProfileFailurePtr notAProfileFailure(std::string reason) {
  return std::make_shared<ProfileNotAProfileFailure>(std::move(reason));
}
ProfileFailurePtr updateRunningFailure() { return std::make_shared<ProfileUpdateRunningFailure>(); }

}  // namespace app::features::profile
