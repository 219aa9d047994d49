// A small REALITY server for tests (header-only, blocking threads). It reads the ClientHello
// without taking it off the socket and opens its session id with the key derived from its
// X25519 private key and the hello's X25519 share. A client that authenticates (a short id it
// knows, a time within two minutes) gets a TLS 1.3 handshake from OpenSSL with a temporary
// Ed25519 certificate signed by HMAC-SHA512 under that key, and its plaintext is relayed to
// the backend port. Any other client is relayed byte for byte to the "real site" port, hello
// included, as a REALITY server does for probes. With a session handler, an authenticated
// session goes to the handler (the SSL object and its socket) instead of the backend.
#pragma once

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "engine/crypto/aead.h"
#include "engine/crypto/hash.h"
#include "engine/testing/loopback_socket.h"

namespace engine::testing {

class RealityTestServer {
 public:
  // An X25519 key pair: the private key and the public key as the "public_key" option writes it.
  struct KeyPair {
    std::vector<uint8_t> privateKey;
    std::string publicKey;
  };
  static KeyPair makeKeyPair() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    KeyPair k{std::vector<uint8_t>(32), {}};
    std::vector<uint8_t> pub(32);
    randombytes_buf(k.privateKey.data(), 32);
    crypto_scalarmult_base(pub.data(), k.privateKey.data());
    k.publicKey = base::base64Encode(pub, base::Base64Form::kUrlSafeNoPadding);
    return k;
  }

  // Authenticates clients by `privateKey` and the short ids (hex); relays to the two ports.
  using SessionHandler = std::function<void(SSL*, int)>;
  RealityTestServer(std::vector<uint8_t> privateKey, std::vector<std::string> shortIdsHex,
                    uint16_t realSitePort, uint16_t backendPort, SessionHandler session = {})
      : privateKey_(std::move(privateKey)),
        realSitePort_(realSitePort),
        backendPort_(backendPort),
        session_(std::move(session)) {
    for (const auto& hex : shortIdsHex) {
      std::array<uint8_t, 8> id{};
      auto b = crypto::fromHex(hex);
      std::copy(b.begin(), b.end(), id.begin());
      shortIds_.push_back(id);
    }
    certKey_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_clear_mode(ctx_, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_num_tickets(ctx_, 0);
    listener_ = loopback::listen(port_, "reality test server");
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~RealityTestServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::lock_guard lock(mu_);
    for (auto& t : workers_) t.join();
    SSL_CTX_free(ctx_);
    EVP_PKEY_free(certKey_);
  }
  uint16_t port() const { return port_; }
  int authenticated() const { return authenticated_; }
  int forwarded() const { return forwarded_; }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  static int connectLoopback(uint16_t port) { return loopback::connect(port); }

  // The auth key when the hello authenticates, else empty.
  std::vector<uint8_t> authenticate(std::span<const uint8_t> hs) {
    try {
      // hs: the handshake message. type(1) len(3) version(2) random(32) sid_len(1) sid(32) ...
      if (hs.size() < 4 + 2 + 32 + 1 + 32 || hs[0] != 1 || hs[38] != 32) return {};
      std::span<const uint8_t> random = hs.subspan(6, 32);
      std::size_t at = 39 + 32;
      auto u16 = [&](std::size_t p) {
        if (p + 2 > hs.size()) throw std::out_of_range("hello");
        return std::size_t(hs[p]) << 8 | hs[p + 1];
      };
      at += 2 + u16(at);  // cipher suites
      if (at >= hs.size()) return {};
      at += 1 + hs[at];  // compression
      std::size_t end = at + 2 + u16(at);
      at += 2;
      std::vector<uint8_t> share;
      while (at + 4 <= end) {
        std::size_t type = u16(at), len = u16(at + 2);
        if (type == 51) {
          for (std::size_t p = at + 6; p + 4 <= at + 4 + len;) {
            std::size_t group = u16(p), klen = u16(p + 2);
            if (group == 0x1d && klen == 32)
              share.assign(hs.begin() + long(p + 4), hs.begin() + long(p + 36));
            p += 4 + klen;
          }
        }
        at += 4 + len;
      }
      if (share.empty()) return {};
      std::vector<uint8_t> shared(32);
      if (crypto_scalarmult(shared.data(), privateKey_.data(), share.data()) != 0) return {};
      const std::string_view info = "REALITY";
      auto key = crypto::hkdfSha256Expand(crypto::hkdfSha256Extract(random.first(20), shared),
                                          crypto::asBytes(info), 32);
      std::vector<uint8_t> aad(hs.begin(), hs.end());
      std::fill(aad.begin() + 39, aad.begin() + 71, 0);
      std::array<uint8_t, 16> plain{};
      crypto::Aead aead(crypto::AeadKind::kAes256Gcm, key);
      if (!aead.open(random.subspan(20, 12), hs.subspan(39, 32), plain.data(), aad)) return {};
      uint32_t t =
          uint32_t(plain[4]) << 24 | uint32_t(plain[5]) << 16 | uint32_t(plain[6]) << 8 | plain[7];
      long now = long(std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count());
      if (std::labs(now - long(t)) > 120) return {};
      std::array<uint8_t, 8> id{};
      std::copy(plain.begin() + 8, plain.end(), id.begin());
      if (std::find(shortIds_.begin(), shortIds_.end(), id) == shortIds_.end()) return {};
      return key;
    } catch (const std::exception&) {
      return {};
    }
  }

  // The temporary certificate: Ed25519, its signature replaced by the HMAC of its key.
  X509* certificateFor(const std::vector<uint8_t>& authKey) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), long(randombytes_random() & 0x7fffffff));
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, certKey_);
    X509_sign(x, certKey_, nullptr);
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    X509_free(x);
    uint8_t pub[32];
    std::size_t plen = 32;
    EVP_PKEY_get_raw_public_key(certKey_, pub, &plen);
    unsigned n = 0;
    // The signature is the last 64 bytes of the DER encoding.
    HMAC(EVP_sha512(), authKey.data(), int(authKey.size()), pub, 32, der + len - 64, &n);
    const unsigned char* p = der;
    X509* out = d2i_X509(nullptr, &p, len);
    OPENSSL_free(der);
    return out;
  }

  // Copies both ways between two sockets (the client's and the peer's) until both ends closed.
  static void relay(int a, int b) {
    char buf[16384];
    bool aOpen = true, bOpen = true;
    while (aOpen || bOpen) {
      pollfd p[2] = {{aOpen ? a : -1, POLLIN, 0}, {bOpen ? b : -1, POLLIN, 0}};
      if (::poll(p, 2, 30000) <= 0) return;
      if (p[0].revents) {
        ssize_t n = ::recv(a, buf, sizeof buf, 0);
        if (n <= 0 || ::send(b, buf, std::size_t(n), MSG_NOSIGNAL) != n) {
          aOpen = false;
          ::shutdown(b, SHUT_WR);
        }
      }
      if (p[1].revents) {
        ssize_t n = ::recv(b, buf, sizeof buf, 0);
        if (n <= 0 || ::send(a, buf, std::size_t(n), MSG_NOSIGNAL) != n) {
          bOpen = false;
          ::shutdown(a, SHUT_WR);
        }
      }
    }
  }

  // Relays an authenticated TLS session's plaintext to the backend.
  static void relayTls(SSL* ssl, int fd, int backend) {
    char buf[16384];
    bool clientOpen = true, backendOpen = true;
    while (clientOpen || backendOpen) {
      pollfd p[2] = {{clientOpen ? fd : -1, POLLIN, 0}, {backendOpen ? backend : -1, POLLIN, 0}};
      if (!(clientOpen && SSL_pending(ssl) > 0) && ::poll(p, 2, 30000) <= 0) return;
      if (clientOpen && (p[0].revents || SSL_pending(ssl) > 0)) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
          if (::send(backend, buf, std::size_t(n), MSG_NOSIGNAL) != n) return;
        } else if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) {
          clientOpen = false;
          ::shutdown(backend, SHUT_WR);
        }
      }
      if (backendOpen && p[1].revents) {
        ssize_t n = ::recv(backend, buf, sizeof buf, 0);
        if (n > 0) {
          if (SSL_write(ssl, buf, int(n)) != int(n)) return;
        } else {
          backendOpen = false;
          SSL_shutdown(ssl);
        }
      }
    }
  }

  void serve(int fd) {
    uint8_t head[5];
    if (::recv(fd, head, 5, MSG_PEEK | MSG_WAITALL) != 5) return;
    std::size_t len = std::size_t(head[3]) << 8 | head[4];
    std::vector<uint8_t> rec(5 + len);
    if (::recv(fd, rec.data(), rec.size(), MSG_PEEK | MSG_WAITALL) != ssize_t(rec.size())) return;
    std::vector<uint8_t> key =
        head[0] == 22 ? authenticate(std::span(rec).subspan(5)) : std::vector<uint8_t>{};
    if (key.empty()) {
      ++forwarded_;
      int site = connectLoopback(realSitePort_);
      if (site < 0) return;
      relay(fd, site);
      ::close(site);
      return;
    }
    ++authenticated_;
    SSL* ssl = SSL_new(ctx_);
    X509* cert = certificateFor(key);
    SSL_use_certificate(ssl, cert);
    SSL_use_PrivateKey(ssl, certKey_);
    X509_free(cert);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      int backend = session_ ? -1 : connectLoopback(backendPort_);
      if (session_) {
        session_(ssl, fd);
      } else if (backend >= 0) {
        relayTls(ssl, fd, backend);
        ::close(backend);
      }
    }
    SSL_free(ssl);
    ERR_clear_error();
  }

  std::vector<uint8_t> privateKey_;
  std::vector<std::array<uint8_t, 8>> shortIds_;
  uint16_t realSitePort_, backendPort_;
  SessionHandler session_;
  EVP_PKEY* certKey_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> authenticated_{0}, forwarded_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

}  // namespace engine::testing
