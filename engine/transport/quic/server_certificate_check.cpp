#include "engine/transport/quic/server_certificate_check.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <memory>

namespace engine::transport {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, long(der.size())));
}

}  // namespace

std::string checkServerCertificate(const TlsClientConfig& config, const std::string& serverName,
                                   std::span<const std::vector<uint8_t>> chain) {
  const TlsSettings& s = config.settings();
  // Pins hold even when insecure drops the chain check.
  if (s.insecure && config.pins().empty()) return {};
  if (chain.empty()) return "the server showed no certificate";
  X509Ptr leaf = parse(chain[0]);
  if (!leaf) return "the server's certificate does not parse";
  if (!config.pins().empty()) {
    return config.pins().matches(leaf.get()) ? std::string() : config.pins().mismatch();
  }
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509) * st) { sk_X509_pop_free(st, X509_free); });
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (X509Ptr c = parse(chain[i])) sk_X509_push(untrusted.get(), c.release());
  }
  std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> ctx(X509_STORE_CTX_new(),
                                                                 X509_STORE_CTX_free);
  if (!ctx ||
      X509_STORE_CTX_init(ctx.get(), config.verifyStore(), leaf.get(), untrusted.get()) != 1) {
    return "the certificate check could not start";
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  boost::system::error_code ec;
  boost::asio::ip::make_address(serverName, ec);
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), serverName.size());
  }
  if (s.clock) {
    X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(s.clock->wallNow()));
  }
  if (X509_verify_cert(ctx.get()) == 1) return {};
  return X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

}  // namespace engine::transport
