// The state behind the profile details page, one notifier per profile id from the family
// `profileDetailsNotifierProvider` (dropped when the page stops watching it). The id "new" opens
// an active, blank remote profile to be added; any other id loads that profile and the editable
// outbounds of its generated configuration as the editor text.
//
// Saving stores only what the page edits: the name (and for a remote profile its URL and update
// interval) and, when the editor text changed, the edited outbounds merged into the stored
// configuration after the core accepted them. A changed URL downloads the subscription again and
// keeps what it brought. A form with a blank name, or a remote profile whose URL is not a URL, is
// never saved. A profile that cannot be read (or is gone) is the state's failure, as the
// repository answered it. Main loop thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/core/logger/logger.h"
#include "app/features/profile/model/profile_entity.h"
#include "app/features/profile/notifier/profile_notifiers.h"
#include "toolkit/async/task_scope.h"
#include "toolkit/state/async_notifier.h"
#include "toolkit/state/family.h"

namespace app::features::profile::details {

struct ProfileDetailsState {
  ProfileEntity profile;
  bool isEditing = false;
  bool showErrorMessages = false;
  OperationState save{};  // idle: no save yet
  OperationState update{};
  OperationState deletion{};  // the page's "delete" outcome
  std::string configContent{};

  bool operator==(const ProfileDetailsState&) const = default;
  // "ProfileDetailsState(profile: ..., isEditing: ..., ..., configContent: ...)".
  std::string toString() const;
};

// The parts `setField` replaces; absent parts stay. `updateInterval` present with none removes the
// interval, present with n sets n hours.
struct ProfileFieldEdit {
  std::optional<std::string> name{};
  std::optional<std::string> url{};
  std::optional<std::optional<int>> updateInterval{};
  std::optional<std::string> configContent{};
};

// The name is not blank and, for a remote profile, the URL is a URL.
bool isFormValid(const ProfileEntity& profile);

// The page's state once built: the profile's details, or the failure that kept them from loading.
using ProfileDetailsResult = ProfileResult<ProfileDetailsState>;

class ProfileDetailsNotifier final : public tk::state::AsyncNotifier<ProfileDetailsResult>,
                                     public core::logger::AppLogger {
 public:
  static constexpr char kNewProfileId[] = "new";

  explicit ProfileDetailsNotifier(std::string id) : id_(std::move(id)) {}
  ~ProfileDetailsNotifier() override { scope_.close(); }

  tk::Future<ProfileDetailsResult> build() override;
  // The loaded details; none while loading or when the load failed.
  const ProfileDetailsState* details() const;
  void setField(const ProfileFieldEdit& edit);
  // Each completes when its operation ended; the outcome is in the state.
  tk::Future<void> save();
  tk::Future<void> updateProfile();
  tk::Future<void> deleteProfile();

 private:
  tk::Future<ProfileResult<tk::Unit>> saveExisting(ProfileDetailsState edited);
  bool editorTextChanged(const std::string& text) const;
  void setDetails(ProfileDetailsState next);
  std::shared_ptr<ProfileRepository> repository();

  std::string id_;
  std::optional<ProfileEntity> loaded_;
  std::string loadedConfigContent_;
  tk::TaskScope scope_;
};

using ProfileDetailsProvider = tk::state::AsyncNotifierProvider<ProfileDetailsNotifier>;

inline const tk::state::ProviderFamily<std::string, ProfileDetailsProvider>
    profileDetailsNotifierProvider{[](const std::string& id) {
      return std::make_unique<ProfileDetailsProvider>(
          [id] { return std::make_unique<ProfileDetailsNotifier>(id); },
          tk::state::ProviderOptions{.name = "profileDetailsNotifierProvider(" + id + ")",
                                     .autoDispose = true});
    }};

}  // namespace app::features::profile::details
