#include "app/features/auth/data/client_auth_failure.h"

#include <stdexcept>

namespace app::features::auth {

std::exception_ptr loggedError(const ClientAuthFailure& failure) {
  return std::visit(
      tk::Overloaded{
          [](const ClientAuthHttpFailure& f) { return std::make_exception_ptr(f.error); },
          [](const ClientDeviceIdFailure& f) {
            return std::make_exception_ptr(std::runtime_error(f.message));
          },
          [](const ClientAuthUnexpected& f) {
            return std::make_exception_ptr(std::runtime_error(f.what));
          },
      },
      failure);
}

}  // namespace app::features::auth
