#include "app/features/profile/model/profile_subscription_info.h"

#include "app/utils/byte_formatter.h"

namespace app::features::profile::overview {

SubscriptionTexts subscriptionTexts(const SubscriptionInfo& info, WallTime now,
                                    const core::localization::Translations& t) {
  const auto& sub = t.profile().subscription();
  SubscriptionTexts out;
  const std::int64_t used = info.upload + info.download;
  out.used = info.total <= kUnlimitedShownAbove ? utils::sizeOf(used, info.total) : "∞ GiB";
  out.usedLabel = sub.remainingTrafficSemanticLabel(utils::sizeGB(used), utils::sizeGB(info.total));
  if (info.isExpired(now)) {
    out.remaining = sub.expired();
    out.remainingIsError = true;
  } else if (info.ratio() >= 1) {
    out.remaining = sub.noTraffic();
    out.remainingIsError = true;
  } else {
    const auto days = std::chrono::duration_cast<std::chrono::days>(info.remaining(now)).count();
    out.remaining = sub.remainingDuration(days > 365 ? std::string("∞") : std::to_string(days));
  }
  return out;
}

std::vector<MenuEntry> menuEntries(const ProfileEntity& profile) {
  if (profile.isRemote()) {
    return {MenuEntry::update,       MenuEntry::shareLink, MenuEntry::shareQr,
            MenuEntry::exportConfig, MenuEntry::edit,      MenuEntry::remove};
  }
  return {MenuEntry::exportConfig, MenuEntry::edit, MenuEntry::remove};
}

}  // namespace app::features::profile::overview
