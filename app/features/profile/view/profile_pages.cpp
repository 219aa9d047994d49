/*
 * Makes the widget for each profile route. The two sheets share one helper that wraps their
 * content in a bottom sheet, while the details page is built directly and shown. Services and
 * navigation callbacks are passed on as copies, so the caller's own structs may end after the
 * call. The translations and whatever the services point to are only referenced and must outlive
 * the widgets.
 */
#include "app/features/profile/view/profile_pages.h"

#include "app/core/router/bottom_sheet_page.h"
#include "app/features/profile/view/add_profile_modal.h"
#include "app/features/profile/view/profile_details_page.h"
#include "app/features/profile/view/profiles_overview_modal.h"

namespace app::features::profile {
namespace {

// The sheet gets its content by calling `content` through the page's builder, which ignores the
// scrolled window it is handed. An empty `close` is accepted and makes closing a no-op here.
std::unique_ptr<Gtk::Widget> sheet(bool fixed, std::function<Gtk::Widget*()> content,
                                   std::function<void()> close) {
  core::router::BottomSheetPage page;
  page.fixed = fixed;
  page.builder = [content](Gtk::ScrolledWindow*) { return content(); };
  return std::make_unique<core::router::BottomSheet>(page, [close] {
    if (close) close();
  });
}

}  // namespace

std::unique_ptr<Gtk::Widget> buildAddProfileSheet(const core::localization::Translations& t,
                                                  std::optional<std::string> link,
                                                  const ProfilePagesServices& services,
                                                  PageNavigation navigation) {
  auto close = navigation.close;
  return sheet(
      true,
      [&t, link, services, navigation]() -> Gtk::Widget* {
        return Gtk::make_managed<add::AddProfileModal>(t, link, services, navigation);
      },
      close);
}

std::unique_ptr<Gtk::Widget> buildProfilesOverviewSheet(const core::localization::Translations& t,
                                                        const ProfilePagesServices& services,
                                                        PageNavigation navigation) {
  auto close = navigation.close;
  return sheet(
      false,
      [&t, services, navigation]() -> Gtk::Widget* {
        return Gtk::make_managed<overview::ProfilesOverviewModal>(t, services, navigation);
      },
      close);
}

std::unique_ptr<Gtk::Widget> buildProfileDetailsPage(const core::localization::Translations& t,
                                                     std::string id,
                                                     const ProfilePagesServices& services,
                                                     PageNavigation navigation) {
  details::ProfileDetailsPage::Services pageServices;
  pageServices.close = navigation.close;
  pageServices.intervalInput = services.intervalInput;
  // The container is dereferenced without a check, so `services.container` must be set before a
  // details page is built. The page receives only `close`; it has no use for `push`.
  auto page = std::make_unique<details::ProfileDetailsPage>(*services.container, std::move(id), t,
                                                            std::move(pageServices));
  page->show();
  return page;
}

}  // namespace app::features::profile
