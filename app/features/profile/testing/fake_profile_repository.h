// An in-memory profile repository for the tests of the profile notifiers (header-only): profiles
// in a list, every call recorded ("addByUrl <url> <active>", ...), results scripted per call
// kind, and updates that wait for a promise the test completes when `holdUpdates` is set.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "app/features/profile/data/profile_repository.h"

namespace app::features::profile::testing {

class FakeProfileRepository final : public ProfileRepository {
 public:
  std::vector<ProfileEntity> profiles;
  std::vector<std::string> calls;
  std::map<std::string, ProfileFailurePtr> failures;  // by call kind: "addByUrl", "update"...
  std::optional<tk::CancelToken> lastCancel;
  bool holdUpdates = false;
  std::deque<tk::Promise<ProfileResult<Unit>>> heldUpdates;
  tk::StreamController<ProfileResult<std::optional<ProfileEntity>>> active{{.replayLast = true}};
  tk::StreamController<ProfileResult<bool>> hasAny{{.replayLast = true}};

  Result<Unit> init() override { return done("init"); }
  Result<std::optional<ProfileEntity>> getById(const std::string& id) override {
    for (auto& p : profiles) {
      if (p.id() == id) return tk::makeValueFuture(ProfileResult<std::optional<ProfileEntity>>(p));
    }
    return tk::makeValueFuture(ProfileResult<std::optional<ProfileEntity>>(std::nullopt));
  }
  Result<std::optional<ProfileEntity>> getByName(const std::string& name) override {
    if (auto f = failure("getByName")) {
      return tk::makeValueFuture(ProfileResult<std::optional<ProfileEntity>>(std::unexpected(f)));
    }
    for (auto& p : profiles) {
      if (p.name() == name)
        return tk::makeValueFuture(ProfileResult<std::optional<ProfileEntity>>(p));
    }
    return tk::makeValueFuture(ProfileResult<std::optional<ProfileEntity>>(std::nullopt));
  }
  tk::Stream<ProfileResult<std::vector<ProfileEntity>>> watchAll(ProfilesSort, SortMode) override {
    calls.push_back("watchAll");
    if (auto f = failure("watchAll")) {
      return tk::Stream<ProfileResult<std::vector<ProfileEntity>>>::value(std::unexpected(f));
    }
    return tk::Stream<ProfileResult<std::vector<ProfileEntity>>>::value(profiles);
  }
  tk::Stream<ProfileResult<std::optional<ProfileEntity>>> watchActiveProfile() override {
    return active.stream();
  }
  tk::Stream<ProfileResult<bool>> watchHasAnyProfile() override { return hasAny.stream(); }
  Result<Unit> add(RemoteProfileEntity p, tk::CancelToken) override { return done("add " + p.url); }
  Result<Unit> addByUrl(std::string url, bool active, tk::CancelToken cancel) override {
    lastCancel = cancel;
    return done("addByUrl " + url + " " + (active ? "true" : "false"), "addByUrl");
  }
  Result<Unit> addByContent(std::string, bool active, std::string name) override {
    auto r = done("addByContent " + name + " " + (active ? "true" : "false"), "addByContent");
    if (!failure("addByContent")) {
      profiles.push_back(LocalProfileEntity{newProfileId(), active, name});
    }
    return r;
  }
  Result<Unit> updateContent(std::string id, std::string) override {
    return done("updateContent " + id);
  }
  Result<Unit> updateSubscription(RemoteProfileEntity p, tk::CancelToken, bool) override {
    calls.push_back("update " + p.id);
    if (holdUpdates) {
      heldUpdates.emplace_back();
      return heldUpdates.back().future();
    }
    if (auto f = failure("update"))
      return tk::makeValueFuture(ProfileResult<Unit>(std::unexpected(f)));
    return tk::makeValueFuture(ProfileResult<Unit>(Unit{}));
  }
  Result<Unit> patch(ProfileEntity p) override { return done("patch " + p.id()); }
  Result<Unit> patchBaseProfile(ProfileEntity p) override {
    return done("patchBaseProfile " + p.id());
  }
  Result<Unit> updateOutbounds(std::string id, std::string) override {
    return done("updateOutbounds " + id);
  }
  Result<Unit> setAsActive(std::string id) override { return done("setAsActive " + id); }
  Result<Unit> deleteById(std::string id) override {
    std::erase_if(profiles, [&](const ProfileEntity& p) { return p.id() == id; });
    return done("deleteById " + id, "deleteById");
  }
  Result<std::string> generateConfig(std::string) override {
    return tk::makeValueFuture(ProfileResult<std::string>(std::string("{}")));
  }

 private:
  ProfileFailurePtr failure(const std::string& kind) {
    auto it = failures.find(kind);
    return it == failures.end() ? nullptr : it->second;
  }
  Result<Unit> done(std::string call, const std::string& kind = "") {
    calls.push_back(std::move(call));
    if (auto f = failure(kind)) return tk::makeValueFuture(ProfileResult<Unit>(std::unexpected(f)));
    return tk::makeValueFuture(ProfileResult<Unit>(Unit{}));
  }
};

}  // namespace app::features::profile::testing
