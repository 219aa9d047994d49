#include "app/core/notification/user_messages.h"

#include "app/core/notification/message_board.h"

namespace app::core::notification {
namespace {

void postToast(const std::string& message, AlertType kind,
               const std::optional<std::string>& icon = std::nullopt) {
  if (auto* board = MessageBoard::installed()) board->postToast(message, kind, icon);
}

void postDialog(const std::optional<std::string>& title, const std::string& message) {
  if (auto* board = MessageBoard::installed()) board->postDialog(title, message);
}

}  // namespace

// Every kind is shown, as itself; only errors go to the log.
void CustomToast::show() const {
  if (type_ == AlertType::error) loggy().error(message_);
  postToast(message_, type_, icon_);
}

CustomAlertDialog CustomAlertDialog::fromErr(const model::PresentationPair& pair) {
  if (pair.message) return {pair.type, *pair.message};
  return {std::nullopt, pair.type};
}

void CustomAlertDialog::show() const {
  loggy().error(title_ ? *title_ + ": " + message_ : message_);
  postDialog(title_, message_);
}

void InAppNotificationController::showErrorToast(const std::string& message) const {
  loggy().error(message);
  postToast(message, AlertType::error);
}

void InAppNotificationController::showErrorDialog(const model::PresentationPair& pair) const {
  loggy().error(pair.message ? pair.type + ": " + *pair.message : pair.type);
  if (pair.message) {
    postDialog(pair.type, *pair.message);
  } else {
    postDialog(std::nullopt, pair.type);
  }
}

HapticService::HapticService(preferences::Store& store) : enabled_(true) {
  try {
    enabled_ = store.getBool("haptic_feedback").value_or(true);
  } catch (const std::exception&) {
    enabled_ = true;
  }
}

}  // namespace app::core::notification
