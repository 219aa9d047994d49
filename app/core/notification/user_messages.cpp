#include "app/core/notification/user_messages.h"

namespace app::core::notification {

void CustomToast::show() const {
  if (type_ == AlertType::error) loggy().error(message_);
}

CustomAlertDialog CustomAlertDialog::fromErr(const model::PresentationPair& pair) {
  if (pair.message) return {pair.type, *pair.message};
  return {std::nullopt, pair.type};
}

void CustomAlertDialog::show() const {
  loggy().error(title_ ? *title_ + ": " + message_ : message_);
}

void InAppNotificationController::showErrorToast(const std::string& message) const {
  loggy().error(message);
}

void InAppNotificationController::showErrorDialog(const model::PresentationPair& pair) const {
  loggy().error(pair.message ? pair.type + ": " + *pair.message : pair.type);
}

HapticService::HapticService(preferences::Store& store) : enabled_(true) {
  try {
    enabled_ = store.getBool("haptic_feedback").value_or(true);
  } catch (const std::exception&) {
    enabled_ = true;
  }
}

}  // namespace app::core::notification
