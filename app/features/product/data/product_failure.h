// The failures of the store's requests, as values: the repository turns what its service raised
// into one of them, once, and the store page and the purchase flow branch on it. A fault of the
// program or a cancellation stays an exception.
#pragma once

#include <string>
#include <variant>

#include "toolkit/async/result.h"
#include "toolkit/http/http_error.h"

namespace app::features::product {

// No session cookie to ask with, or the server showed the session is over (it has been ended).
struct ProductAuthRequired {};
// The server does not offer the store to this client ("client.unsupportrequest").
struct ProductApiUnsupported {};
// The server refused the request in its envelope: its code, "product.apiError" without one.
struct ProductApiRefused {
  std::string code;
};
// The payment was still awaited at the polling deadline: the last status read.
struct ProductPaymentPending {
  std::string status;
};
// The request got no answer the store can read: no connection, a time-out, a bad status or body.
struct ProductHttpFailure {
  tk::http::HttpError error;
};
// An answer that could not be read otherwise (a malformed catalog, say): the reason.
struct ProductUnexpected {
  std::string what;
};

using ProductFailure = std::variant<ProductAuthRequired, ProductApiUnsupported, ProductApiRefused,
                                    ProductPaymentPending, ProductHttpFailure, ProductUnexpected>;

template <class T>
using ProductResult = tk::Result<T, ProductFailure>;
template <class T>
using ProductFuture = tk::Future<ProductResult<T>>;

// The failure for logs: "authRequired", "unsupported", "api(<code>)", "paymentPending(<status>)",
// "http(<kind>: <message>)", "unexpected(<reason>)".
std::string describeProductFailure(const ProductFailure& failure);

}  // namespace app::features::product
