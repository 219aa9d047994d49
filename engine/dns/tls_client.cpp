#include "engine/adapter/coro_warnings.h"
#include "engine/dns/tls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace engine::dns {

namespace asio = boost::asio;
using adapter::Task;

namespace {

std::string sslError(const std::string& what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return what + (e ? std::string(": ") + buf : std::string());
}

class TlsStream final : public adapter::Stream {
 public:
  TlsStream(adapter::StreamPtr inner, SSL_CTX* ctx) : inner_(std::move(inner)), ctx_(ctx) {
    ssl_ = SSL_new(ctx_);
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_connect_state(ssl_);
  }
  ~TlsStream() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  SSL* ssl() { return ssl_; }

  asio::any_io_executor executor() override { return inner_->executor(); }

  Task<void> handshake() {
    while (true) {
      int rc = SSL_do_handshake(ssl_);
      co_await flush();
      if (rc == 1) co_return;
      int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_WANT_READ) {
        if (!co_await fill()) throw std::runtime_error("TLS handshake: connection closed");
        continue;
      }
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK)
        throw std::runtime_error(std::string("TLS handshake: certificate: ") +
                                 X509_verify_cert_error_string(verify));
      throw std::runtime_error(sslError("TLS handshake failed"));
    }
  }

  Task<std::size_t> readSome(asio::mutable_buffer buf) override {
    while (true) {
      int n = SSL_read(ssl_, buf.data(), static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 30)));
      if (n > 0) co_return static_cast<std::size_t>(n);
      int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_ZERO_RETURN) co_return 0;
      if (err != SSL_ERROR_WANT_READ) throw std::runtime_error(sslError("TLS read failed"));
      co_await flush();
      if (!co_await fill()) co_return 0;
    }
  }

  Task<void> writeAll(asio::const_buffer buf) override {
    const char* p = static_cast<const char*>(buf.data());
    std::size_t left = buf.size();
    while (left > 0) {
      int n = SSL_write(ssl_, p, static_cast<int>(std::min<std::size_t>(left, 1 << 20)));
      if (n <= 0) throw std::runtime_error(sslError("TLS write failed"));
      p += n;
      left -= static_cast<std::size_t>(n);
      co_await flush();
    }
  }

  Task<void> shutdownWrite() override {
    SSL_shutdown(ssl_);
    co_await flush();
  }
  void close() noexcept override { inner_->close(); }

 private:
  Task<void> flush() {
    char tmp[16384];
    int n;
    while ((n = BIO_read(wbio_, tmp, sizeof tmp)) > 0)
      co_await inner_->writeAll(asio::buffer(tmp, static_cast<std::size_t>(n)));
  }
  Task<bool> fill() {
    char tmp[16384];
    std::size_t n = co_await inner_->readSome(asio::buffer(tmp));
    if (n == 0) co_return false;
    BIO_write(rbio_, tmp, static_cast<int>(n));
    co_return true;
  }

  adapter::StreamPtr inner_;
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
};

}  // namespace

TlsClientOptions TlsClientOptions::fromJson(const nlohmann::json& tls, const std::string& host) {
  TlsClientOptions o;
  o.serverName = host;
  if (!tls.is_object()) return o;
  if (tls.contains("server_name") && tls["server_name"].is_string() &&
      !tls["server_name"].get<std::string>().empty())
    o.serverName = tls["server_name"].get<std::string>();
  if (tls.contains("insecure") && tls["insecure"].is_boolean()) o.insecure = tls["insecure"].get<bool>();
  if (tls.contains("alpn")) {
    const auto& a = tls["alpn"];
    if (a.is_string()) o.alpn.push_back(a.get<std::string>());
    else if (a.is_array())
      for (const auto& x : a)
        if (x.is_string()) o.alpn.push_back(x.get<std::string>());
  }
  if (tls.contains("certificate")) {
    const auto& c = tls["certificate"];
    if (c.is_string()) o.caPem = c.get<std::string>();
    else if (c.is_array())
      for (const auto& x : c)
        if (x.is_string()) o.caPem += x.get<std::string>() + "\n";
  }
  if (tls.contains("certificate_path") && tls["certificate_path"].is_string()) {
    std::ifstream f(tls["certificate_path"].get<std::string>());
    if (!f) throw std::runtime_error("cannot read " + tls["certificate_path"].get<std::string>());
    std::stringstream ss;
    ss << f.rdbuf();
    o.caPem += ss.str();
  }
  return o;
}

Task<adapter::StreamPtr> tlsHandshake(adapter::StreamPtr inner, TlsClientOptions opt) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) throw std::runtime_error(sslError("TLS setup failed"));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (!opt.insecure) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx);
    if (!opt.caPem.empty()) {
      BIO* b = BIO_new_mem_buf(opt.caPem.data(), static_cast<int>(opt.caPem.size()));
      X509_STORE* store = SSL_CTX_get_cert_store(ctx);
      int added = 0;
      while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
        added += X509_STORE_add_cert(store, x);
        X509_free(x);
      }
      BIO_free(b);
      ERR_clear_error();
      if (!added) {
        SSL_CTX_free(ctx);
        throw std::runtime_error("TLS: no certificate in the given PEM");
      }
    }
  }
  auto s = std::make_unique<TlsStream>(std::move(inner), ctx);
  SSL* ssl = s->ssl();
  if (!opt.serverName.empty()) {
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(opt.serverName, ec);
    if (ec) SSL_set_tlsext_host_name(ssl, opt.serverName.c_str());
    if (!opt.insecure) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      if (ec) X509_VERIFY_PARAM_set1_host(param, opt.serverName.c_str(), 0);
      else X509_VERIFY_PARAM_set1_ip_asc(param, literal.to_string().c_str());
    }
  }
  if (!opt.alpn.empty()) {
    std::string wire;
    for (const auto& p : opt.alpn) {
      wire += static_cast<char>(p.size());
      wire += p;
    }
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  co_await s->handshake();
  co_return s;
}

}  // namespace engine::dns
