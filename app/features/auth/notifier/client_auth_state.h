// What the app knows of the service account at a moment: the signed-in user (none while signed
// out), the remembered credentials that prefill the login form, the last message for the user
// and whether a sign-in runs. Immutable; `ClientAuthNotifier` makes every new state.
#pragma once

#include <optional>
#include <string>

#include "app/features/auth/model/client_user.h"

namespace app::features::auth {

struct ClientAuthState {
  std::optional<ClientUser> user;
  std::string cachedEmail;
  std::string cachedPassword;
  std::optional<std::string> errorMessage;
  std::optional<std::string> subscribeUrl;
  bool isProcessing = false;
  bool rememberMe = false;
  bool keepAliveActive = false;

  bool signedIn() const { return user.has_value(); }
  bool operator==(const ClientAuthState&) const = default;

  // Named changes for `copyWith`: a given value replaces its field; a set clear flag empties the
  // optional field and wins over a value given for it.
  struct Change {
    std::optional<ClientUser> user{};
    std::optional<std::string> cachedEmail{};
    std::optional<std::string> cachedPassword{};
    std::optional<std::string> errorMessage{};
    std::optional<std::string> subscribeUrl{};
    std::optional<bool> isProcessing{};
    std::optional<bool> rememberMe{};
    std::optional<bool> keepAliveActive{};
    bool clearUser = false;
    bool clearError = false;
    bool clearSubscribe = false;
  };
  ClientAuthState copyWith(Change c) const {
    ClientAuthState s = *this;
    if (c.user) s.user = std::move(c.user);
    if (c.cachedEmail) s.cachedEmail = std::move(*c.cachedEmail);
    if (c.cachedPassword) s.cachedPassword = std::move(*c.cachedPassword);
    if (c.errorMessage) s.errorMessage = std::move(c.errorMessage);
    if (c.subscribeUrl) s.subscribeUrl = std::move(c.subscribeUrl);
    if (c.isProcessing) s.isProcessing = *c.isProcessing;
    if (c.rememberMe) s.rememberMe = *c.rememberMe;
    if (c.keepAliveActive) s.keepAliveActive = *c.keepAliveActive;
    if (c.clearUser) s.user.reset();
    if (c.clearError) s.errorMessage.reset();
    if (c.clearSubscribe) s.subscribeUrl.reset();
    return s;
  }
};

}  // namespace app::features::auth
