#include "engine/transport/tls13/shaped_client.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "engine/exec/coro_warnings.h"
#include "engine/crypto/hash.h"
#include "engine/transport/tls13/ech_config.h"
#include "engine/transport/tls13/fingerprints.h"
#include "engine/transport/tls13/peer_certificate.h"
#include "engine/transport/tls13/wire.h"

namespace engine::transport::tls13 {

namespace {

// The text of the file a member (`field`) names.
std::string readPem(const std::string& path, const char* field) {
  std::ifstream f(path);
  if (!f) throw std::invalid_argument(std::string(field) + " \"" + path + "\" cannot be read");
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The configuration to offer of an ECHConfigList; `what` names where the list came from.
std::shared_ptr<const EchChoice> echChoiceOf(std::span<const uint8_t> list,
                                             const std::string& what) {
  std::vector<EchConfig> configs;
  try {
    configs = parseEchConfigList(list);
  } catch (const WireError& e) {
    throw std::invalid_argument(what + " is not an ECHConfigList (" + e.what() + ")");
  }
  auto choice = chooseEchConfig(configs);
  if (!choice) {
    throw std::invalid_argument(
        what + " holds no configuration this client can use: it needs version 0xfe0d, the KEM " +
        "DHKEM(X25519, HKDF-SHA256), HKDF-SHA256/384/512 with AES-128-GCM, AES-256-GCM or " +
        "ChaCha20-Poly1305, and a host name as the public name");
  }
  return std::make_shared<const EchChoice>(std::move(*choice));
}

std::string mixedCase(const std::string& name) {
  std::string out = name;
  for (auto& c : out) {
    if (std::isalpha(static_cast<unsigned char>(c)) && crypto::randomBetween(0, 1)) {
      c = char(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
    }
  }
  return out;
}

}  // namespace

ShapedClient::ShapedClient(const TlsSettings& settings) : settings_(settings) {
  const TlsSettings& s = settings_;
  if (s.ech) {
    if (s.reality) {
      throw std::invalid_argument("tls.ech does not fit tls.reality, whose hello is its own");
    }
    std::string pem = s.echConfig;
    if (pem.empty() && !s.echConfigPath.empty())
      pem = readPem(s.echConfigPath, "tls.ech.config_path");
    if (pem.empty()) {
      throw std::invalid_argument(
          "tls.ech needs config or config_path: loading the configuration from DNS is not "
          "supported");
    }
    const std::string what = s.echConfig.empty() ? "tls.ech.config_path" : "tls.ech.config";
    crypto::Bytes list;
    try {
      list = echConfigListFromPem(pem);
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(what + " " + e.what());
    }
    ech_ = echChoiceOf(list, what);
  }
  if (!s.maxVersion.empty() && s.maxVersion != "1.3") {
    throw std::invalid_argument("tls max_version " + s.maxVersion +
                                " does not fit utls, reality or ech, which speak TLS 1.3 only");
  }
  if ((s.fragment || s.recordFragment) && s.fragmentSize.min == 0) {
    throw std::invalid_argument("tls fragment size must be at least 1");
  }
  auto o = std::make_shared<ClientOptions>();
  o->firstFlight = s;
  o->sendSni = !s.disableSni;
  o->insecure = s.insecure;
  o->alpn = s.alpn;
  o->clock = s.clock;
  o->spec = fingerprintSpec(s.utls ? s.fingerprint : "chrome");
  if (s.padding && std::find(o->spec.extensions.begin(), o->spec.extensions.end(), kPadding) ==
                       o->spec.extensions.end()) {
    o->spec.extensions.push_back(kPadding);
  }
  std::string pem = s.certificate;
  if (pem.empty() && !s.certificatePath.empty())
    pem = readPem(s.certificatePath, "tls certificate_path");
  if (!pem.empty()) o->roots = rootsFromPem(pem);
  o->pins = CertificatePins::from(s);
  if (s.reality) {
    reality_ = RealityKey::parse(s.realityPublicKey, s.realityShortId);
    // The REALITY certificate is Ed25519: offered so that a server on a TLS library that only
    // signs with offered schemes can answer.
    auto& sigs = o->spec.signatureAlgorithms;
    if (std::find(sigs.begin(), sigs.end(), 0x0807) == sigs.end()) sigs.push_back(0x0807);
  }
  options_ = std::move(o);
}

std::shared_ptr<const ClientOptions> ShapedClient::optionsFor(const std::string& host) const {
  if (settings_.mixedCaseSni) {
    // The name's letters are mixed afresh for each connection.
    auto copy = std::make_shared<ClientOptions>(*options_);
    copy->serverName = host;
    copy->sniText = mixedCase(host);
    return copy;
  }
  std::lock_guard lock(hostMu_);
  if (!forHost_ || forHost_->serverName != host) {
    auto copy = std::make_shared<ClientOptions>(*options_);
    copy->serverName = host;
    forHost_ = std::move(copy);
  }
  return forHost_;
}

std::shared_ptr<const EchChoice> ShapedClient::echChoice() const {
  std::lock_guard lock(echMu_);
  return ech_;
}

adapter::Task<std::unique_ptr<Tls13Stream>> ShapedClient::connect(adapter::StreamPtr inner,
                                                                  const std::string& host,
                                                                  HandshakeHooks* hooks,
                                                                  Redial redial) const {
  std::shared_ptr<const ClientOptions> options = optionsFor(host);
  std::optional<RealityHooks> reality;
  if (reality_) {
    reality.emplace(*reality_, settings_.clock ? *settings_.clock : adapter::systemClock());
    hooks = &*reality;
  }
  std::shared_ptr<const EchChoice> ech = echChoice();
  if (!ech) co_return co_await Tls13Stream::connect(std::move(inner), options, hooks);
  if (hooks) throw std::invalid_argument("tls ech does not run with a protocol's handshake hooks");
  std::optional<EchRejected> rejected;
  try {
    co_return co_await Tls13Stream::connect(std::move(inner), options, nullptr, ech.get());
  } catch (const EchRejected& e) {
    rejected = e;
  }
  if (!rejected->retryConfigs) {
    throw std::runtime_error(std::string(rejected->what()) +
                             "; not tried without ECH, which would send the server name in the "
                             "clear");
  }
  std::shared_ptr<const EchChoice> retry;
  try {
    retry = echChoiceOf(*rejected->retryConfigs, "the server's ECH retry configuration list");
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(std::string("tls handshake: the server did not take the encrypted "
                                         "ClientHello, and ") +
                             e.what());
  }
  {
    std::lock_guard lock(echMu_);
    ech_ = retry;
  }
  if (!redial) {
    throw std::runtime_error(std::string(rejected->what()) + ", which the next connection offers");
  }
  auto again = co_await redial();
  try {
    co_return co_await Tls13Stream::connect(std::move(again), options, nullptr, retry.get());
  } catch (const EchRejected&) {
  }
  throw std::runtime_error(
      "tls handshake: the server did not take the encrypted ClientHello made with the ECH "
      "configurations it sent to retry with either");
}

}  // namespace engine::transport::tls13
