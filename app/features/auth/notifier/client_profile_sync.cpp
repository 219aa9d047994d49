/*
 * Keeps one remote profile in step with the account's subscription link and prepares the message
 * for a subscription without nodes. A sync looks the profile up by name, then updates it or adds a
 * new one; an invalid configuration leads to a placeholder row and file instead of a failure.
 * Deletion starts from the same lookup by name and falls back to the link. Repository calls answer
 * results, while direct row and file access may raise, so the methods here catch that and turn it
 * into a result or a log line.
 */
#include "app/features/auth/notifier/client_profile_sync.h"

#include <cctype>

#include "app/features/profile/data/profile_data_source.h"
#include "base/text.h"

namespace app::features::auth {
namespace {

using profile::ProfileEntity;
using profile::ProfileFailurePtr;
using profile::RemoteProfileEntity;

constexpr char kZeroWidthSpace[] = "\xE2\x80\x8B";
constexpr std::size_t kSoftBreakRun = 24;

bool breaksAfter(char c) {
  static constexpr std::string_view kMarks = "/@?&=:_-.";
  return kMarks.find(c) != std::string_view::npos;
}

// The UTF-8 characters of a run with the breaks after the marks, one element per character.
std::vector<std::string> marked(std::string_view run) {
  std::vector<std::string> chars;
  for (std::size_t i = 0; i < run.size();) {
    auto lead = static_cast<unsigned char>(run[i]);
    // The lead byte gives the length of the character: 110xxxxx means two bytes, 1110xxxx three,
    // and what remains is taken as four. The next line cuts this to the bytes left, so a truncated
    // character at the end does not move i past the run.
    std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
    n = std::min(n, run.size() - i);
    chars.emplace_back(run.substr(i, n));
    // The break is an element of its own, so softBreakRun counts it like a character.
    if (n == 1 && breaksAfter(run[i])) chars.emplace_back(kZeroWidthSpace);
    i += n;
  }
  return chars;
}

std::string softBreakRun(std::string_view run) {
  auto chars = marked(run);
  std::string out;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    out += chars[i];
    bool last = i + 1 == chars.size();
    // Counts elements, inserted breaks included. Twenty letters, "/" and four letters make 26
    // elements, so the extra break follows the second letter after the slash. A run of exactly 48
    // letters gets one break, after the 24th, because the 48th is the last.
    if (chars.size() > kSoftBreakRun && (i + 1) % kSoftBreakRun == 0 && !last) {
      out += kZeroWidthSpace;
    }
  }
  return out;
}

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Gives a copy of the remote profile, and nothing both for no profile and for a local one, so
// callers treat a local profile of that name as if none were found.
std::optional<RemoteProfileEntity> remoteOf(const std::optional<ProfileEntity>& p) {
  if (p && p->remote()) return *p->remote();
  return std::nullopt;
}

ClientProfileSyncOutcome storeFailure(ProfileFailurePtr failure) {
  return std::unexpected(
      ClientProfileSyncFailure{ClientProfileSyncFailure::Step::store, std::move(failure)});
}

}  // namespace

// Walks the message in alternating stretches of whitespace and text. The first character of a
// stretch decides its kind, so j moves by at least one and the loop ends. The count towards 24
// starts anew with each text stretch.
std::string withSoftWrapBreaks(const std::string& message) {
  std::string out;
  std::size_t i = 0;
  while (i < message.size()) {
    std::size_t j = i;
    if (isSpace(message[i])) {
      while (j < message.size() && isSpace(message[j])) ++j;
      out.append(message, i, j - i);
    } else {
      while (j < message.size() && !isSpace(message[j])) ++j;
      out += softBreakRun(std::string_view(message).substr(i, j - i));
    }
    i = j;
  }
  return out;
}

std::string buildEmptySubscriptionMessage(const std::optional<std::string>& reason,
                                          const core::localization::Translations& t) {
  const std::string trimmed(base::trim(reason.value_or("")));
  // A reason made of blanks counts as no reason, which avoids a second line without content.
  if (trimmed.empty()) return t.client().subscriptionEmpty();
  return t.client().subscriptionEmpty() + "\n" +
         t.client().subscriptionEmptyReason(withSoftWrapBreaks(trimmed));
}

ClientProfileSync::ClientProfileSync(profile::ProfileRepository& repository,
                                     profile::ProfileDataSource& rows,
                                     profile::ProfilePathResolver paths, std::string profileName,
                                     core::localization::TranslationsSource translations,
                                     tk::Clock& clock)
    : repository_(repository),
      rows_(rows),
      paths_(std::move(paths)),
      name_(std::move(profileName)),
      t_(std::move(translations)),
      clock_(clock) {}

// The link is taken by value because the coroutine still needs it after its waits, when a caller's
// string could be gone. The helpers take references instead, which hold because each one is
// awaited in the expression that calls it.
tk::Future<ClientProfileSyncOutcome> ClientProfileSync::ensureClientProfile(std::string link) {
  loggy().info("syncing client profile by url");
  auto found = co_await repository_.getByName(name_);
  if (!found) co_return storeFailure(found.error());
  auto existing = remoteOf(*found);
  if (existing) {
    // The change is made on a copy, so `existing` still holds the profile as it was found when the
    // failure path needs it.
    RemoteProfileEntity copy = *existing;
    copy.name = name_;
    copy.url = link;
    auto updated = co_await repository_.updateSubscription(copy, {}, true);
    if (!updated) co_return co_await handleProfileFailure(updated.error(), existing, link);
    loggy().info("client profile synced by update");
    co_return ClientProfileSyncResult{};
  }
  auto added = co_await repository_.addByUrl(link, true);
  if (!added) co_return co_await handleProfileFailure(added.error(), std::nullopt, link);
  // addByUrl is given no name, yet both syncing and deleting look the profile up by name, so the
  // name is set afterwards. A failed rename is logged and the sync still counts as done.
  co_await renameProfileByUrl(link);
  loggy().info("client profile synced by add");
  co_return ClientProfileSyncResult{};
}

tk::Future<void> ClientProfileSync::renameProfileByUrl(const std::string& link) {
  try {
    auto row = rows_.getByUrl(link);
    if (!row) co_return;
    auto entity = profile::toEntity(*row);
    if (!entity.remote()) co_return;
    entity.remote()->name = name_;
    auto patched = co_await repository_.patch(entity);
    if (!patched)
      loggy().warning("failed to rename client profile: " + patched.error()->toString());
  } catch (...) {
    loggy().warning("failed to rename client profile", std::current_exception());
  }
}

tk::Future<ClientProfileSyncOutcome> ClientProfileSync::handleProfileFailure(
    const ProfileFailurePtr& failure, const std::optional<RemoteProfileEntity>& existing,
    const std::string& link) {
  // The failure type picks the path: an invalid configuration becomes a placeholder and a
  // successful outcome with a message, while other failures go back as the store step. `invalid`
  // points into `failure` and is valid as long as that is held.
  auto* invalid = dynamic_cast<const profile::ProfileInvalidConfigFailure*>(failure.get());
  if (invalid == nullptr) co_return storeFailure(failure);
  loggy().warning("subscription returned invalid config, creating placeholder: " +
                  failure->toString());
  auto stored = upsertEmptyClientProfile(existing, link);
  if (!stored) {
    co_return std::unexpected(
        ClientProfileSyncFailure{ClientProfileSyncFailure::Step::placeholder, stored.error()});
  }
  co_return ClientProfileSyncResult{buildEmptySubscriptionMessage(invalid->message(), t_())};
}

profile::ProfileResult<tk::Unit> ClientProfileSync::upsertEmptyClientProfile(
    const std::optional<RemoteProfileEntity>& existing, const std::string& link) {
  // The rows and the file raise what their database and disk refuse.
  try {
    writeEmptyClientProfile(existing, link);
  } catch (...) {
    return std::unexpected(profile::unexpectedFailure(std::current_exception()));
  }
  return tk::Unit{};
}

// Writes the row first and the file second, so no file is written when the database refuses the
// row. Both use the same id: the existing one, which keeps the profile's identity, or a fresh one.
void ClientProfileSync::writeEmptyClientProfile(const std::optional<RemoteProfileEntity>& existing,
                                                const std::string& link) {
  auto now = profile::localNow(clock_.wallNow());
  RemoteProfileEntity p;
  if (existing) {
    // Fields not set below, such as the active flag, keep their stored values. subInfo is cleared
    // so that figures from an earlier download do not stay beside the placeholder.
    p = *existing;
    p.name = name_;
    p.url = link;
    p.lastUpdate = now;
    p.subInfo.reset();
    rows_.edit(p.id, profile::toEntry(ProfileEntity(p)));
  } else {
    p.id = profile::newProfileId();
    p.active = true;
    p.name = name_;
    p.url = link;
    p.lastUpdate = now;
    rows_.insert(profile::toEntry(ProfileEntity(p)));
  }
  profile::writeFileAtomically(paths_.file(p.id), profile::kNoNodesPlaceholderConfig);
}

tk::Future<profile::ProfileResult<tk::Unit>> ClientProfileSync::deleteClientProfile(
    std::optional<std::string> link) {
  auto found = co_await repository_.getByName(name_);
  if (!found) co_return std::unexpected(found.error());
  auto target = remoteOf(*found);
  // An absent or empty link skips the second lookup, and the deletion then ends as a success with
  // nothing removed.
  if (!target && link && !link->empty()) {
    // A local profile holds the name: the account's profile is the remote one of the link.
    auto byLink = remoteOfLink(*link);
    if (!byLink) co_return std::unexpected(byLink.error());
    target = *byLink;
  }
  // Finding nothing is a success, so deleting a second time does no harm.
  if (!target) co_return tk::Unit{};
  auto deleted = co_await repository_.deleteById(target->id);
  if (!deleted) co_return std::unexpected(deleted.error());
  co_return tk::Unit{};
}

profile::ProfileResult<std::optional<RemoteProfileEntity>> ClientProfileSync::remoteOfLink(
    const std::string& link) {
  try {
    auto row = rows_.getByUrl(link);
    if (!row) return std::nullopt;
    auto entity = profile::toEntity(*row);
    // The name must match as well as the link. A remote profile with the same link under another
    // name is not the account's and is left alone.
    if (entity.remote() && entity.name() == name_) return *entity.remote();
    // An empty optional is a successful answer meaning no match, distinct from the failure
    // returned in the catch block.
    return std::nullopt;
  } catch (...) {
    // The rows raise what their database refuses.
    return std::unexpected(profile::unexpectedFailure(std::current_exception()));
  }
}

}  // namespace app::features::auth
