#include "app/features/product/data/product_failure.h"

namespace app::features::product {
std::string describeProductFailure(const ProductFailure& failure) {
  return std::visit(
      tk::Overloaded{
          [](const ProductAuthRequired&) -> std::string { return "authRequired"; },
          [](const ProductApiUnsupported&) -> std::string { return "unsupported"; },
          [](const ProductApiRefused& f) { return "api(" + f.code + ")"; },
          [](const ProductPaymentPending& f) { return "paymentPending(" + f.status + ")"; },
          [](const ProductHttpFailure& f) {
            return std::string("http(") + tk::http::errorKindName(f.error.kind()) + ": " +
                   f.error.what() + ")";
          },
          [](const ProductUnexpected& f) { return "unexpected(" + f.what + ")"; },
      },
      failure);
}

}  // namespace app::features::product
