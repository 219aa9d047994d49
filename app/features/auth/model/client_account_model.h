// The rules of the account screen that need no widget: the header's breakpoint and the sections'
// heights, the announcement link and the carousel's next page; what the header and the signed-out
// face show for the session's state; which face the orders table shows, what ends its list and
// the texts of an order's row.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "app/core/localization/translations.h"
#include "app/features/auth/notifier/client_auth_state.h"
#include "app/features/auth/notifier/client_orders_controller.h"

namespace app::features::auth {

// Whether the header's information and actions stand side by side at an inner width.
bool accountHeaderSideBySide(int width);
// The advertisement section's height for its width: width / (16/9) * 2/3 - 20, at least 120.
int advertisementSectionHeight(int width);
// The orders section's height: 45 % of the page body's height, at least 360.
int ordersSectionHeight(int bodyHeight);
// `webHost` + "/user/announcement"; none when that is no web address.
std::optional<std::string> announcementLink(const std::string& webHost);
// The carousel's page after `current` of `count` (the first after the last).
int nextCarouselPage(int current, int count);

struct AccountHeaderView {
  std::string signedOutText;  // the session's error when it has one, else the sign-in prompt
  // The signed-in line around the e-mail, which is shown bold: "Logged in as " + e-mail + "".
  std::string emailBefore, email, emailAfter;
  std::optional<std::string> registered;  // "<label>: <date>", when the date is known
  std::optional<std::string> inviteUrl;   // the invite action works only with one
  bool busy = false;  // a sign-in or sign-out runs: the sign-out button spins and is disabled
};
AccountHeaderView accountHeaderView(const ClientAuthState& state,
                                    const core::localization::Translations& t);

enum class OrdersFace { loading, failed, empty, list };
// What the list ends with: nothing, a spinner while more load, or the Load More button.
enum class OrdersEnd { nothing, spinner, loadMore };
struct OrdersView {
  OrdersFace face = OrdersFace::loading;
  OrdersEnd end = OrdersEnd::nothing;
};
// A failure shows only while no orders are listed.
OrdersView ordersView(const ClientOrdersState& state);
// "#<id>" ("-" below 1), the name, the price, the status, created and updated.
std::array<std::string, 6> orderCells(const ClientOrder& order,
                                      const core::localization::Translations& t);

}  // namespace app::features::auth
