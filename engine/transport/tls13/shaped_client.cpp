#include "engine/transport/tls13/shaped_client.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/base64.h"
#include "engine/adapter/coro_warnings.h"
#include "engine/crypto/hash.h"
#include "engine/transport/tls13/fingerprints.h"
#include "engine/transport/tls13/peer_certificate.h"

namespace engine::transport::tls13 {

namespace {

std::string readPem(const std::string& path) {
  std::ifstream f(path);
  if (!f) throw std::invalid_argument("tls certificate_path \"" + path + "\" cannot be read");
  return std::string(std::istreambuf_iterator<char>(f), {});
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
  if (s.ech) throw std::invalid_argument("tls ech is not supported by this engine");
  if (!s.maxVersion.empty() && s.maxVersion != "1.3") {
    throw std::invalid_argument("tls max_version " + s.maxVersion +
                                " does not fit utls or reality, which speak TLS 1.3 only");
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
  if (pem.empty() && !s.certificatePath.empty()) pem = readPem(s.certificatePath);
  if (!pem.empty()) o->roots = rootsFromPem(pem);
  for (const auto& pin : s.certificatePublicKeySha256) {
    crypto::Bytes b;
    try {
      b = base::base64Decode(pin);
    } catch (const std::invalid_argument&) {
    }
    if (b.size() != 32) {
      throw std::invalid_argument("tls certificate_public_key_sha256 \"" + pin +
                                  "\" is not a base64 SHA-256 hash");
    }
    o->pins.push_back(std::move(b));
  }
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

adapter::Task<std::unique_ptr<Tls13Stream>> ShapedClient::connect(adapter::StreamPtr inner,
                                                                  const std::string& host,
                                                                  HandshakeHooks* hooks) const {
  std::shared_ptr<const ClientOptions> options = optionsFor(host);
  std::optional<RealityHooks> reality;
  if (reality_) {
    reality.emplace(*reality_, settings_.clock ? *settings_.clock : adapter::systemClock());
    hooks = &*reality;
  }
  auto stream = co_await Tls13Stream::connect(std::move(inner), std::move(options), hooks);
  co_return stream;
}

}  // namespace engine::transport::tls13
