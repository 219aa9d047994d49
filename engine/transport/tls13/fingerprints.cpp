#include "engine/transport/tls13/fingerprints.h"

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>

#include "engine/crypto/hash.h"

namespace engine::transport::tls13 {

namespace {

// Chrome 1xx (Chromium on every desktop and Android): GREASE, extensions in a fresh random
// order per connection, a GREASE ECH offer, ALPS for h2, brotli certificate compression.
HelloSpec chrome() {
  HelloSpec s;
  s.cipherSuites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                    0xcca9,  0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {kGrease,
                  kServerName,
                  kExtendedMasterSecret,
                  kRenegotiationInfo,
                  kSupportedGroups,
                  kEcPointFormats,
                  kSessionTicket,
                  kAlpn,
                  kStatusRequest,
                  kSignatureAlgorithms,
                  kSignedCertificateTimestamp,
                  kKeyShare,
                  kPskKeyExchangeModes,
                  kSupportedVersions,
                  kCompressCertificate,
                  kApplicationSettings,
                  kEncryptedClientHello,
                  kGrease};
  s.shuffleExtensions = true;
  s.groups = {kGrease, kX25519, kSecp256r1, kSecp384r1};
  s.keyShares = {kGrease, kX25519};
  s.signatureAlgorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  s.versions = {kGrease, 0x0304, 0x0303};
  s.certCompression = {2};  // brotli
  s.alpn = {"h2", "http/1.1"};
  return s;
}

// Firefox 1xx: no GREASE values but a GREASE ECH offer, a fixed order, delegated
// credentials, record_size_limit; the ECH offer makes the hello too long for padding.
HelloSpec firefox() {
  HelloSpec s;
  s.cipherSuites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030,
                    0xc00a, 0xc009, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {kServerName,
                  kExtendedMasterSecret,
                  kRenegotiationInfo,
                  kSupportedGroups,
                  kEcPointFormats,
                  kSessionTicket,
                  kAlpn,
                  kStatusRequest,
                  kDelegatedCredentials,
                  kKeyShare,
                  kSupportedVersions,
                  kSignatureAlgorithms,
                  kPskKeyExchangeModes,
                  kRecordSizeLimit,
                  kEncryptedClientHello};
  s.groups = {kX25519, kSecp256r1, kSecp384r1, kSecp521r1, 0x0100, 0x0101};
  s.keyShares = {kX25519, kSecp256r1};
  s.signatureAlgorithms = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806,
                           0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
  s.delegatedCredentials = {0x0403, 0x0503, 0x0603, 0x0203};
  s.versions = {0x0304, 0x0303};
  s.alpn = {"h2", "http/1.1"};
  return s;
}

// Safari 16/17 on macOS and iOS: GREASE, a fixed order, zlib certificate compression, the
// older CBC suites, padding.
HelloSpec safari() {
  HelloSpec s;
  s.cipherSuites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9,
                    0xc030,  0xc02f, 0xcca8, 0xc00a, 0xc009, 0xc014, 0xc013,
                    0x009d,  0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  s.extensions = {kGrease,
                  kServerName,
                  kExtendedMasterSecret,
                  kRenegotiationInfo,
                  kSupportedGroups,
                  kEcPointFormats,
                  kAlpn,
                  kStatusRequest,
                  kSignatureAlgorithms,
                  kSignedCertificateTimestamp,
                  kKeyShare,
                  kPskKeyExchangeModes,
                  kSupportedVersions,
                  kCompressCertificate,
                  kGrease,
                  kPadding};
  s.groups = {kGrease, kX25519, kSecp256r1, kSecp384r1, kSecp521r1};
  s.keyShares = {kGrease, kX25519};
  // Safari lists rsa_pss_rsae_sha384 twice.
  s.signatureAlgorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                           0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  s.versions = {kGrease, 0x0304, 0x0303, 0x0302, 0x0301};
  s.certCompression = {1};  // zlib
  s.alpn = {"h2", "http/1.1"};
  s.padTo512 = false;
  return s;
}

// Chrome's lists, the cipher suites after the TLS 1.3 ones shuffled once and the extensions
// shuffled per connection: a hello no browser sends, changing between outbounds.
HelloSpec randomized() {
  HelloSpec s = chrome();
  for (std::size_t i = s.cipherSuites.size() - 1; i > 4; --i) {
    std::size_t j = 4 + crypto::randomBetween(0, uint32_t(i - 4));
    std::swap(s.cipherSuites[i], s.cipherSuites[j]);
  }
  return s;
}

// One of the browsers, picked when the outbound is built.
HelloSpec randomBrowser() {
  static const std::function<HelloSpec()> kBrowsers[] = {chrome, firefox, safari};
  return kBrowsers[crypto::randomBetween(0, 2)]();
}

// By "utls.fingerprint": Chromium-based browsers (Edge, Android's, 360, QQ) share Chrome's
// hello; iOS shares Safari's.
const std::map<std::string, std::function<HelloSpec()>>& shapes() {
  static const std::map<std::string, std::function<HelloSpec()>> table = {
      {"chrome", chrome},
      {"chrome_psk", chrome},
      {"chrome_psk_shuffle", chrome},
      {"chrome_padding_psk_shuffle", chrome},
      {"chrome_pq", chrome},
      {"chrome_pq_psk", chrome},
      {"edge", chrome},
      {"android", chrome},
      {"360", chrome},
      {"qq", chrome},
      {"firefox", firefox},
      {"safari", safari},
      {"ios", safari},
      {"random", randomBrowser},
      {"randomized", randomized},
  };
  return table;
}

}  // namespace

const std::vector<std::string>& fingerprintNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& [name, make] : shapes()) out.push_back(name);
    return out;
  }();
  return names;
}

HelloSpec fingerprintSpec(const std::string& fingerprint) {
  auto it = shapes().find(fingerprint.empty() ? "chrome" : fingerprint);
  if (it == shapes().end()) {
    throw std::invalid_argument("tls utls fingerprint \"" + fingerprint + "\" is not known");
  }
  return it->second();
}

}  // namespace engine::transport::tls13
