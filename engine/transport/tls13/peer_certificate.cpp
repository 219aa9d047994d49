#include "engine/transport/tls13/peer_certificate.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <stdexcept>

#include "engine/crypto/hash.h"

namespace engine::transport::tls13 {

namespace {

struct Scheme {
  uint16_t code;
  const EVP_MD* (*md)();  // null: the key type signs the message itself (EdDSA)
  bool pss;
  int keyType;  // EVP_PKEY_* the leaf's key must be
};

const EVP_MD* noDigest() { return nullptr; }

// The signature schemes a TLS 1.3 CertificateVerify may use.
const Scheme kSchemes[] = {
    {0x0403, EVP_sha256, false, EVP_PKEY_EC},     {0x0503, EVP_sha384, false, EVP_PKEY_EC},
    {0x0603, EVP_sha512, false, EVP_PKEY_EC},     {0x0804, EVP_sha256, true, EVP_PKEY_RSA},
    {0x0805, EVP_sha384, true, EVP_PKEY_RSA},     {0x0806, EVP_sha512, true, EVP_PKEY_RSA},
    {0x0809, EVP_sha256, true, EVP_PKEY_RSA_PSS}, {0x080a, EVP_sha384, true, EVP_PKEY_RSA_PSS},
    {0x080b, EVP_sha512, true, EVP_PKEY_RSA_PSS}, {0x0807, noDigest, false, EVP_PKEY_ED25519},
    {0x0808, noDigest, false, EVP_PKEY_ED448},
};

[[noreturn]] void certFail(const std::string& why) {
  ERR_clear_error();
  throw std::runtime_error("tls handshake: " + why);
}

bool hostIsIp(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

X509Ptr decodeCertificate(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, long(der.size()));
  if (!cert || p != der.data() + der.size()) {
    X509_free(cert);
    certFail("the server's certificate does not decode");
  }
  return X509Ptr(cert, X509_free);
}

void verifyCertificateChain(const std::vector<X509Ptr>& chain, X509_STORE* roots,
                            const std::string& host, std::optional<std::time_t> now) {
  if (chain.empty()) certFail("the server sent no certificate");
  STACK_OF(X509)* rest = sk_X509_new_null();
  for (std::size_t i = 1; i < chain.size(); ++i) sk_X509_push(rest, chain[i].get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  int ok = ctx && X509_STORE_CTX_init(ctx, roots, chain[0].get(), rest) == 1;
  if (ok) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (now) X509_VERIFY_PARAM_set_time(param, *now);
    if (hostIsIp(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
    ok = X509_verify_cert(ctx) == 1;
  }
  int err = ctx ? X509_STORE_CTX_get_error(ctx) : X509_V_ERR_OUT_OF_MEM;
  X509_STORE_CTX_free(ctx);
  sk_X509_free(rest);
  if (!ok)
    certFail(std::string("certificate verify failed: ") + X509_verify_cert_error_string(err));
}

void verifyHandshakeSignature(X509* leaf, uint16_t scheme, std::span<const uint8_t> signature,
                              std::span<const uint8_t> transcriptHash) {
  const Scheme* s = nullptr;
  for (const auto& k : kSchemes) {
    if (k.code == scheme) s = &k;
  }
  if (!s) certFail("the server signed with a scheme it was not offered");
  EVP_PKEY* key = X509_get0_pubkey(leaf);
  if (!key || EVP_PKEY_get_base_id(key) != s->keyType) {
    certFail("the server's signature scheme does not fit its certificate's key");
  }
  // 64 spaces, the context string, a zero byte, then the transcript hash.
  crypto::Bytes content(64, 0x20);
  for (char c : std::string_view("TLS 1.3, server CertificateVerify"))
    content.push_back(uint8_t(c));
  content.push_back(0);
  content.insert(content.end(), transcriptHash.begin(), transcriptHash.end());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = md && EVP_DigestVerifyInit(md, &pctx, s->md(), nullptr, key) == 1;
  if (ok && s->pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  ok = ok && EVP_DigestVerify(md, signature.data(), signature.size(), content.data(),
                              content.size()) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) certFail("the server's CertificateVerify signature does not verify");
}

X509_STORE* systemRoots() {
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    if (s) X509_STORE_set_default_paths(s);
    ERR_clear_error();
    return s;
  }();
  return store;
}

std::shared_ptr<X509_STORE> rootsFromPem(const std::string& pem) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store.get(), cert);
    X509_free(cert);
    ++added;
  }
  BIO_free(bio);
  ERR_clear_error();
  if (added == 0) throw std::invalid_argument("tls certificate holds no PEM certificate");
  return store;
}

}  // namespace engine::transport::tls13
