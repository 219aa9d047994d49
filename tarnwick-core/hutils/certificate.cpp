#include "tarnwick-core/hutils/certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "tarnwick-core/hcommon/atomic_file.h"

namespace tarnwick::hutils {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using Encoder = std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>>;

// The most recent OpenSSL error of this thread as text, clearing the queue.
std::string opensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// The certificate for `key`, signed with it; nullptr and the OpenSSL error on failure.
Cert makeCertificate(EVP_PKEY* key) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  X509_NAME* name = X509_get_subject_name(cert.get());
  bool ok = X509_set_version(cert.get(), 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
            X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>("Tarnwick, Inc."), -1,
                                       -1, 0) == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>("internal"), -1, -1,
                                       0) == 1 &&
            X509_set_issuer_name(cert.get(), name) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 60 * 60) != nullptr &&
            X509_set_pubkey(cert.get(), key) == 1 &&
            addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
            addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
            addExtension(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth") &&
            X509_sign(cert.get(), key, EVP_sha256()) > 0;
  return ok ? std::move(cert) : nullptr;
}

// The key as a PKCS #1 "RSA PRIVATE KEY" PEM block ("type-specific" structure).
bool writeRsaKey(EVP_PKEY* key, BIO* out) {
  Encoder enc(OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM",
                                            "type-specific", nullptr));
  return enc && OSSL_ENCODER_CTX_get_num_encoders(enc.get()) > 0 &&
         OSSL_ENCODER_to_bio(enc.get(), out) == 1;
}

bool pathExists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Creates the missing directories of `dir`, owner-only: they hold private keys. Directories that
// exist keep their mode.
hcommon::Status makeDirectories(const std::filesystem::path& dir) {
  if (dir.empty() || pathExists(dir)) return {};
  if (auto st = makeDirectories(dir.parent_path()); !st) return st;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return hcommon::fail("mkdir " + dir.string() + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace

hcommon::Result<CertificatePair> GenerateCertificatePair() {
  Key key(EVP_RSA_gen(2048));
  if (!key) return hcommon::fail("failed to generate private key: " + opensslError());
  Cert cert = makeCertificate(key.get());
  if (!cert) return hcommon::fail("failed to create certificate: " + opensslError());

  Bio certPem(BIO_new(BIO_s_mem()));
  Bio keyPem(BIO_new(BIO_s_mem()));
  if (!certPem || !keyPem || PEM_write_bio_X509(certPem.get(), cert.get()) != 1) {
    return hcommon::fail("failed to create certificate: " + opensslError());
  }
  if (!writeRsaKey(key.get(), keyPem.get())) {
    return hcommon::fail("failed to generate private key: " + opensslError());
  }
  return CertificatePair{bioText(certPem.get()), bioText(keyPem.get())};
}

hcommon::Status GenerateCertificateFile(const std::string& certPath, const std::string& keyPath,
                                        bool /*server*/, bool keepExisting) {
  if (keepExisting && pathExists(certPath) && pathExists(keyPath)) return {};
  // "data/cert" is where the command line keeps its pairs; the files' own directories are made
  // too, so other paths work as well.
  for (const std::filesystem::path& dir :
       {std::filesystem::path("data/cert"), std::filesystem::path(certPath).parent_path(),
        std::filesystem::path(keyPath).parent_path()}) {
    if (auto st = makeDirectories(dir); !st) return st;
  }
  auto pair = GenerateCertificatePair();
  if (!pair) return std::unexpected(pair.error());
  if (auto st = hcommon::WriteFileAtomic(certPath, pair->Certificate, 0644); !st) return st;
  if (auto st = hcommon::WriteFileAtomic(keyPath, pair->PrivateKey, 0600); !st) return st;
  if (::chmod(keyPath.c_str(), 0600) != 0) {
    return hcommon::fail("chmod " + keyPath + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace tarnwick::hutils
