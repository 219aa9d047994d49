#include "app/features/connection/data/tls_diagnostic.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/text.h"
#include "toolkit/async/executor.h"

namespace app::features::connection {
namespace {

using SystemTime = std::chrono::system_clock::time_point;

std::string openSslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  char text[256] = {};
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return code != 0 ? what + ": " + text : what;
}

std::string nameText(X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

SystemTime timeOf(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) throw std::runtime_error("unreadable certificate date");
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

bool isIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A TCP connection to the first address of `host` that accepts one.
int connectTo(const std::string& host, std::int64_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    throw std::runtime_error("resolve " + host + ": " + gai_strerror(rc));
  }
  int lastErrno = 0;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      lastErrno = errno;
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) {
    throw std::runtime_error("connect " + host + ":" + service + ": " + std::strerror(lastErrno));
  }
  return fd;
}

// A write to a peer that hung up raises SIGPIPE, which would end the whole app: the signal is
// held back on this thread while the handshake runs, and one raised meanwhile is consumed.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  }
  ~SigpipeGuard() {
    const timespec none{0, 0};
    while (sigtimedwait(&set_, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t set_;
  sigset_t previous_;
};

std::optional<PeerCertificate> handshakeNow(const std::string& host, std::int64_t port) {
  SigpipeGuard guard;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  if (!ctx) throw std::runtime_error(openSslError("tls context"));
  // The point is to see the certificate the server shows, trusted or not.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  const int fd = connectTo(host, port);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (!ssl) throw std::runtime_error(openSslError("tls session"));
  SSL_set_fd(ssl.get(), fd);
  // Server names are host names; an address literal is not sent as one.
  if (!isIpLiteral(host)) SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  if (SSL_connect(ssl.get()) != 1) throw std::runtime_error(openSslError("tls handshake"));
  std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl.get()), X509_free);
  std::optional<PeerCertificate> out;
  if (cert) {
    out = PeerCertificate{
        nameText(X509_get_subject_name(cert.get())), nameText(X509_get_issuer_name(cert.get())),
        timeOf(X509_get0_notBefore(cert.get())), timeOf(X509_get0_notAfter(cert.get()))};
  }
  // Nothing is sent after the handshake: the connection is just closed.
  return out;
}

class OpenSslTlsProbe final : public TlsProbe {
 public:
  tk::Future<std::optional<PeerCertificate>> handshake(const std::string& host,
                                                       std::int64_t port) override {
    return workers_.run([host, port] { return handshakeNow(host, port); });
  }

 private:
  tk::WorkerExecutor workers_{2};
};

std::string orNull(const std::optional<std::string>& v) { return v ? *v : "null"; }
std::string orNull(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "null"; }

}  // namespace

std::shared_ptr<TlsProbe> makeOpenSslTlsProbe() { return std::make_shared<OpenSslTlsProbe>(); }

TlsDiagnostic::TlsDiagnostic(const core::logger::Logger& log, profile::ProfilePathResolver paths,
                             std::shared_ptr<const SelectedOutboundInspector> inspector,
                             std::shared_ptr<TlsProbe> probe, tk::Clock& clock)
    : log_(log),
      paths_(std::move(paths)),
      inspector_(std::move(inspector)),
      // Without an inspector nothing is ever probed, so no worker is started.
      probe_(probe || !inspector_ ? std::move(probe) : makeOpenSslTlsProbe()),
      clock_(clock) {}

std::string TlsDiagnostic::formatUtc(SystemTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return text;
}

tk::Future<void> TlsDiagnostic::run(std::string profileId) {
  return runSteps(std::move(profileId)).catchError([this](std::exception_ptr e) {
    log_.warning("selected outbound tls diagnostic failed", e);
  });
}

tk::Future<void> TlsDiagnostic::runSteps(std::string profileId) {
  if (!inspector_) co_return;
  std::optional<SelectedOutbound> target;
  {
    // Only the first server is kept: the document of a large profile goes before the handshake,
    // not at the end of the diagnostic, while the core starts on the same profile.
    std::ifstream in(paths_.file(profileId), std::ios::binary);
    if (!in) co_return;
    const auto config = nlohmann::json::parse(in);
    if (!config.is_object() || !config.contains("outbounds") || !config["outbounds"].is_array()) {
      co_return;
    }
    target = inspector_->selectedOutbound(config);
  }
  if (!target || !target->tlsEnabled) co_return;

  std::string host = target->tlsServerName ? std::string(base::trim(*target->tlsServerName)) : "";
  if (host.empty() && target->endpoint) host = std::string(base::trim(*target->endpoint));
  if (host.empty() || !target->port || *target->port <= 0) {
    log_.warning("tls diagnostic skipped for outbound [" + target->tag +
                 "]: missing host or port (endpoint=[" + orNull(target->endpoint) +
                 "], server_name=[" + orNull(target->tlsServerName) + "], port=[" +
                 orNull(target->port) + "])");
    co_return;
  }
  const std::string port = std::to_string(*target->port);
  const std::string endpoint = target->endpoint.value_or("");
  const std::string key = target->tag + "|" + host + "|" + port + "|" + endpoint;
  const auto now = clock_.now();
  if (auto it = times_.find(key); it != times_.end() && now - it->second < kTlsDiagnosticInterval) {
    co_return;
  }
  // Recorded before connecting, so a failed attempt also waits its turn.
  times_[key] = now;

  const auto cert = co_await probe_->handshake(host, *target->port);
  if (!cert) {
    log_.warning("tls diagnostic for outbound [" + target->tag + "]: no peer certificate (host=[" +
                 host + "], port=[" + port + "], endpoint=[" + endpoint + "])");
    co_return;
  }
  logCertificate(*target, host, *cert);
}

void TlsDiagnostic::logCertificate(const SelectedOutbound& target, const std::string& host,
                                   const PeerCertificate& cert) const {
  const std::string common =
      "tls diagnostic for outbound [" + target.tag + "]: host=[" + host + "], endpoint=[" +
      target.endpoint.value_or("") + "], port=[" + std::to_string(*target.port) + "], subject=[" +
      cert.subject + "], issuer=[" + cert.issuer + "], valid_from=[" + formatUtc(cert.notBefore) +
      "], valid_until=[" + formatUtc(cert.notAfter) + "]";
  using Days = std::chrono::duration<std::int64_t, std::ratio<86400>>;
  const auto remaining = cert.notAfter - clock_.wallNow();
  if (remaining < remaining.zero()) {
    const auto days = std::chrono::duration_cast<Days>(-remaining).count();
    log_.warning(common + ", status=[expired], expired_since=[" + std::to_string(days) + "d]");
  } else if (remaining > Days(14)) {
    const auto days = std::chrono::duration_cast<Days>(remaining).count();
    log_.info(common + ", status=[valid], remaining=[" + std::to_string(days) + "d]");
  } else {
    const auto days = std::chrono::duration_cast<Days>(remaining).count();
    log_.warning(common + ", status=[expiring_soon], remaining=[" + std::to_string(days) + "d]");
  }
}

}  // namespace app::features::connection
