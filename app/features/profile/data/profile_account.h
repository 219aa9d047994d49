// What the profile pages need of the service account: whether a user is signed in, word of each
// change of that, and signing out (the profiles' sheet offers it). The account's notifier
// implements it; the pages never outlive it. Main loop thread only.
#pragma once

#include <functional>

#include "toolkit/async/stream.h"

namespace app::features::profile {

class ProfileAccount {
 public:
  virtual ~ProfileAccount() = default;
  virtual bool accountSignedIn() const = 0;
  // Calls `changed` with whether a user is signed in at each change of the account's state.
  virtual tk::Subscription listenAccountSignedIn(std::function<void(bool)> changed) = 0;
  // Signs out as the user asking for it does.
  virtual void signOutAccount() = 0;
};

}  // namespace app::features::profile
