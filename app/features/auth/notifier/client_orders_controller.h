// The order history of the account page: the first page of 20, then one more page at a time as
// the list nears its end, through the keyset cursor of the last answer. One load at a time;
// loads never fail, their failure is kept in the state. Also the texts the orders table shows
// (status label, price, time). Main loop thread only; the repository must outlive it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/localization/translations.h"
#include "app/features/auth/data/client_account_repository.h"
#include "toolkit/async/stream.h"

namespace app::features::auth {

struct ClientOrdersState {
  std::vector<ClientOrder> orders;
  bool isLoadingInitial = true;
  bool isLoadingMore = false;
  bool hasMore = true;
  std::optional<ClientAccountFailure> error;

  bool isEmpty() const { return orders.empty() && !isLoadingInitial && !error; }
};

// The distance to the list's end below which the next page is asked for.
inline constexpr double kLoadMoreThreshold = 120;

class ClientOrdersController {
 public:
  explicit ClientOrdersController(ClientAccountRepository& repository);

  const ClientOrdersState& state() const { return state_; }
  // Called with every new state.
  std::function<void(const ClientOrdersState&)> onChange;

  tk::Future<void> loadInitial();
  tk::Future<void> loadMore();
  tk::Future<void> refresh() { return loadInitial(); }
  // The list scrolled: asks for more when less than 120 px remain below the visible part.
  void onScrolled(double remainingBelow);

 private:
  void set(ClientOrdersState next);

  ClientAccountRepository& repository_;
  ClientOrdersState state_;
  std::optional<ClientOrdersCursor> cursor_;
  bool busy_ = false;
};

// The label of a server order status ("Paid", "Waiting", ...; the status itself when unknown).
std::string mapOrderStatus(const std::string& status, const core::localization::Translations& t);
// "¥1,234.50": two decimals, thousands grouped, a minus sign before negatives.
std::string formatPrice(double price);
// "yyyy-MM-dd HH:mm" in local time; "-" for none.
std::string formatDateTime(const std::optional<Time>& at);

}  // namespace app::features::auth
