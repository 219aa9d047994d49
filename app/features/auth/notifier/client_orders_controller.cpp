/*
 * Loads the order history page by page and turns order fields into display text. Both loads follow
 * one pattern: take busy_, publish a loading state, wait for the repository, publish the outcome,
 * release busy_. The cursor of the last good answer links one load to the next: loadInitial drops
 * it and loadMore sends it. State changes go through set, which stores the new state and then
 * reports it. The text functions at the end work on their arguments alone and need no controller.
 */
#include "app/features/auth/notifier/client_orders_controller.h"

#include <cmath>
#include <ctime>
#include <map>

#include "app/features/auth/data/client_api_envelope.h"
#include "base/text.h"

namespace app::features::auth {

ClientOrdersController::ClientOrdersController(ClientAccountRepository& repository)
    : repository_(repository) {}

// The state is stored before the callback runs, so a listener that reads state() sees the same
// values it was handed.
void ClientOrdersController::set(ClientOrdersState next) {
  state_ = std::move(next);
  if (onChange) onChange(state_);
}

tk::Future<void> ClientOrdersController::loadInitial() {
  if (busy_) co_return;
  // Taken before the first wait, so a second call made while the request runs returns without
  // touching the list or the cursor.
  busy_ = true;
  cursor_.reset();
  auto s = state_;
  s.orders.clear();
  s.isLoadingInitial = true;
  s.isLoadingMore = false;
  s.error.reset();
  set(s);
  auto page = co_await repository_.fetchOrders();
  s = state_;
  s.isLoadingInitial = false;
  s.isLoadingMore = false;
  if (page) {
    cursor_ = page->nextCursor;
    s.orders = std::move(page->orders);
    s.hasMore = page->hasMore;
  } else {
    s.error = page.error();
  }
  set(s);
  // Released after the last set, so a load started from inside onChange still finds busy_ taken
  // and returns at once.
  busy_ = false;
}

tk::Future<void> ClientOrdersController::loadMore() {
  if (busy_ || !state_.hasMore || state_.isLoadingInitial) co_return;
  busy_ = true;
  auto s = state_;
  s.isLoadingMore = true;
  s.error.reset();
  set(s);
  auto page = co_await repository_.fetchOrders(cursor_);
  s = state_;
  s.isLoadingMore = false;
  if (page) {
    // Cursor and hasMore move on together and on success alone. After a failure both keep their
    // values, so the next loadMore asks for the same page again and the orders already shown stay.
    cursor_ = page->nextCursor;
    for (auto& o : page->orders) s.orders.push_back(std::move(o));
    s.hasMore = page->hasMore;
  } else {
    s.error = page.error();
  }
  set(s);
  busy_ = false;
}

void ClientOrdersController::onScrolled(double remainingBelow) {
  // The comparison is strict: 119 asks for a page, 120 does not. The future is dropped because
  // loadMore reports through the state, and its own checks absorb the many calls one scroll can
  // cause.
  if (remainingBelow < kLoadMoreThreshold) loadMore();
}

std::string mapOrderStatus(const std::string& status, const core::localization::Translations& t) {
  std::string s(base::trim(status));
  // The cast matters because std::tolower is undefined for negative values, which a plain char of
  // a non-ASCII byte can have.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto& c = t.client();
  using Label = std::string (*)(const std::decay_t<decltype(c)>&);
  // Built once and shared by later calls, so it holds functions instead of texts: the translations
  // may differ from call to call.
  static const std::map<std::string, Label> kExact = {
      {"pending_payment", [](auto& c) { return c.ordersStatusWaiting(); }},
      {"awaiting_payment", [](auto& c) { return c.ordersStatusWaiting(); }},
      {"waiting_payment", [](auto& c) { return c.ordersStatusWaiting(); }},
      {"unpaid", [](auto& c) { return c.ordersStatusWaiting(); }},
      {"created", [](auto& c) { return c.ordersStatusWaiting(); }},
      {"pending_activation", [](auto& c) { return c.ordersStatusPendingActivation(); }},
      {"awaiting_activation", [](auto& c) { return c.ordersStatusPendingActivation(); }},
      {"activated", [](auto& c) { return c.ordersStatusActivated(); }},
      {"expired", [](auto& c) { return c.ordersStatusExpired(); }},
      {"pending", [](auto& c) { return c.ordersStatusPending(); }},
      {"paid", [](auto& c) { return c.ordersStatusPaid(); }},
      {"success", [](auto& c) { return c.ordersStatusPaid(); }},
      {"succeeded", [](auto& c) { return c.ordersStatusPaid(); }},
      {"payment_success", [](auto& c) { return c.ordersStatusPaid(); }},
      {"paid_pending", [](auto& c) { return c.ordersStatusProcessing(); }},
      {"processing", [](auto& c) { return c.ordersStatusProcessing(); }},
      {"in_progress", [](auto& c) { return c.ordersStatusProcessing(); }},
      {"inprogress", [](auto& c) { return c.ordersStatusProcessing(); }},
      {"handling", [](auto& c) { return c.ordersStatusProcessing(); }},
      {"completed", [](auto& c) { return c.ordersStatusCompleted(); }},
      {"complete", [](auto& c) { return c.ordersStatusCompleted(); }},
      {"done", [](auto& c) { return c.ordersStatusCompleted(); }},
      {"finished", [](auto& c) { return c.ordersStatusCompleted(); }},
      {"cancelled", [](auto& c) { return c.ordersStatusCancelled(); }},
      {"canceled", [](auto& c) { return c.ordersStatusCancelled(); }},
      {"closed", [](auto& c) { return c.ordersStatusCancelled(); }},
      {"void", [](auto& c) { return c.ordersStatusCancelled(); }},
      {"failed", [](auto& c) { return c.ordersStatusFailed(); }},
      {"failure", [](auto& c) { return c.ordersStatusFailed(); }},
      {"error", [](auto& c) { return c.ordersStatusFailed(); }},
  };
  // Exact names go before the substring checks below. "paid_pending" means processing here, but
  // the search for "pending" would label it as pending.
  if (auto it = kExact.find(s); it != kExact.end()) return it->second(c);
  if (s.find("pending") != std::string::npos) return c.ordersStatusPending();
  if (s.find("process") != std::string::npos) return c.ordersStatusProcessing();
  if (s.find("complete") != std::string::npos || s.find("finish") != std::string::npos) {
    return c.ordersStatusCompleted();
  }
  // The untouched argument is returned, not the trimmed lowercase copy, so an unknown status keeps
  // its case and blanks.
  return status;
}

std::string formatPrice(double price) {
  // Rounding to whole cents first lets a carry reach the integer part: 1.999 becomes 200 cents and
  // prints as 2.00, not as 1 with a fraction of 100.
  long long cents = std::llround(std::fabs(price) * 100);
  std::string whole = std::to_string(cents / 100);
  std::string grouped;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three. For "1234" that is at i = 1
    // with three digits left; i > 0 prevents a leading comma in "123".
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped += ',';
    grouped += whole[i];
  }
  char frac[4];
  std::snprintf(frac, sizeof frac, "%02lld", cents % 100);
  // The sign depends on the rounded cents too, so -0.001 prints as zero without a minus.
  return std::string(price < 0 && cents > 0 ? "-" : "") + "\u00a5" + grouped + "." + frac;
}

std::string formatDateTime(const std::optional<Time>& at) {
  if (!at) return "-";
  std::time_t t = std::chrono::system_clock::to_time_t(*at);
  std::tm local{};
  // localtime_r fills the caller's own struct, where localtime would use a shared one. The zone is
  // that of the process.
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
  return buf;
}

}  // namespace app::features::auth
