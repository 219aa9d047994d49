// The account's subscription profile: after a sign-in, one remote profile named after the service
// points at the session's subscription link, downloaded and validated by the profile store; a
// subscription without usable nodes leaves an active placeholder profile and a message for the
// user. When a session ends the profile goes again, and only that profile: a remote profile of
// the account's name (or, when a local profile holds that name, the remote one of the session's
// link); a local profile that happens to carry the same name always stays.
// Main loop thread only; the store, the data source and the texts the source answers must
// outlive this.
#pragma once

#include <optional>
#include <string>

#include "app/core/localization/translations.h"
#include "app/core/logger/logger.h"
#include "app/features/profile/data/profile_repository.h"
#include "toolkit/async/future.h"
#include "toolkit/async/result.h"

namespace app::features::auth {

struct ClientProfileSyncResult {
  std::optional<std::string> message;  // none when the profile synced normally
};

// Why the account's profile could not be made to point at the link: the profile store refused
// it (the download, the validation, the database), or the placeholder of a subscription without
// nodes could not be stored (what its database or disk raised, as the unexpected failure).
struct ClientProfileSyncFailure {
  enum class Step { store, placeholder };
  Step step = Step::store;
  profile::ProfileFailurePtr failure;
};
using ClientProfileSyncOutcome = tk::Result<ClientProfileSyncResult, ClientProfileSyncFailure>;

// `message` with a zero-width space after every "/", "@", "?", "&", "=", ":", "_", "-" and ".",
// and in a run of more than 24 characters after every 24th one (never after its last), so a
// long server text wraps in narrow views. Whitespace between runs stays as it is.
std::string withSoftWrapBreaks(const std::string& message);
// The explanation for a subscription without nodes, with the server's reason when it gave one.
std::string buildEmptySubscriptionMessage(const std::optional<std::string>& reason,
                                          const core::localization::Translations& t);

class ClientProfileSync final : public core::logger::AppLogger {
 public:
  ClientProfileSync(profile::ProfileRepository& repository, profile::ProfileDataSource& rows,
                    profile::ProfilePathResolver paths, std::string profileName,
                    core::localization::TranslationsSource translations,
                    tk::Clock& clock = tk::Clock::system());

  // Makes the account's profile point at `link`. Answers the store's failure when it fails for
  // another reason than a configuration without nodes, and the placeholder's when that one
  // cannot be stored.
  tk::Future<ClientProfileSyncOutcome> ensureClientProfile(std::string link);
  // Deletes the account's remote profile; `link` is the session's subscription link, when known.
  // Answers the store's failure (the database's, as the unexpected failure).
  tk::Future<profile::ProfileResult<tk::Unit>> deleteClientProfile(std::optional<std::string> link);

  const std::string& profileName() const { return name_; }

 private:
  tk::Future<ClientProfileSyncOutcome> handleProfileFailure(
      const profile::ProfileFailurePtr& failure,
      const std::optional<profile::RemoteProfileEntity>& existing, const std::string& link);
  profile::ProfileResult<tk::Unit> upsertEmptyClientProfile(
      const std::optional<profile::RemoteProfileEntity>& existing, const std::string& link);
  void writeEmptyClientProfile(const std::optional<profile::RemoteProfileEntity>& existing,
                               const std::string& link);
  // The account's remote profile of `link`, when the profile of that link carries its name.
  profile::ProfileResult<std::optional<profile::RemoteProfileEntity>> remoteOfLink(
      const std::string& link);
  tk::Future<void> renameProfileByUrl(const std::string& link);

  profile::ProfileRepository& repository_;
  profile::ProfileDataSource& rows_;
  profile::ProfilePathResolver paths_;
  std::string name_;
  core::localization::TranslationsSource t_;
  tk::Clock& clock_;
};

}  // namespace app::features::auth
