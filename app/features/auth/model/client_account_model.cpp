#include "app/features/auth/model/client_account_model.h"

#include <algorithm>
#include <cmath>

#include "app/utils/web_url.h"

namespace app::features::auth {
namespace {

constexpr int kHeaderBreakpoint = 640;

}  // namespace

bool accountHeaderSideBySide(int width) { return width >= kHeaderBreakpoint; }

int advertisementSectionHeight(int width) {
  const double h = width / (16.0 / 9.0) * 2.0 / 3.0 - 20.0;
  return std::max(120, static_cast<int>(std::floor(h)));
}

int ordersSectionHeight(int bodyHeight) {
  return std::max(360, static_cast<int>(std::floor(bodyHeight * 0.45)));
}

std::optional<std::string> announcementLink(const std::string& webHost) {
  std::string link = webHost + "/user/announcement";
  if (!utils::isWebUrl(link)) return std::nullopt;
  return link;
}

int nextCarouselPage(int current, int count) { return count <= 0 ? 0 : (current + 1) % count; }

AccountHeaderView accountHeaderView(const ClientAuthState& state,
                                    const core::localization::Translations& t) {
  AccountHeaderView view;
  view.signedOutText = state.errorMessage && !state.errorMessage->empty()
                           ? *state.errorMessage
                           : t.client().loginRequired();
  view.busy = state.isProcessing;
  if (!state.user) return view;
  // The translated line with a marker for the e-mail, cut around it.
  const std::string signedInAs = t.client().loggedInAs("\x01");
  const auto at = signedInAs.find('\x01');
  view.emailBefore = signedInAs.substr(0, at);
  view.email = state.user->email;
  view.emailAfter = at == std::string::npos ? "" : signedInAs.substr(at + 1);
  if (state.user->registeredAt) {
    view.registered =
        t.client().registeredAtLabel() + ": " + formatDateTime(state.user->registeredAt);
  }
  if (state.user->inviteUrl && !state.user->inviteUrl->empty()) {
    view.inviteUrl = state.user->inviteUrl;
  }
  return view;
}

OrdersView ordersView(const ClientOrdersState& state) {
  if (state.isLoadingInitial) return {OrdersFace::loading, OrdersEnd::nothing};
  if (state.error && state.orders.empty()) return {OrdersFace::failed, OrdersEnd::nothing};
  if (state.isEmpty()) return {OrdersFace::empty, OrdersEnd::nothing};
  if (state.isLoadingMore) return {OrdersFace::list, OrdersEnd::spinner};
  return {OrdersFace::list, state.hasMore ? OrdersEnd::loadMore : OrdersEnd::nothing};
}

std::array<std::string, 6> orderCells(const ClientOrder& order,
                                      const core::localization::Translations& t) {
  return {order.id < 1 ? "-" : "#" + std::to_string(order.id),
          order.name,
          formatPrice(order.price),
          mapOrderStatus(order.status, t),
          formatDateTime(order.created),
          formatDateTime(order.updated)};
}

}  // namespace app::features::auth
