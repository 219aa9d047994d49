#include "engine/transport/tls13/fingerprints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/read.hpp>
#include <map>
#include <set>

#include "engine/crypto/hash.h"
#include "engine/transport/tcp/tcp_stream.h"
#include "engine/transport/testing/test_peers.h"
#include "engine/transport/tls13/tls13_stream.h"
#include "engine/transport/tls13/wire.h"

namespace engine::transport::tls13 {
namespace {

namespace asio = boost::asio;
using crypto::Bytes;

// The JA3 text and the JA4 fingerprint of a ClientHello handshake message.
struct Fingerprint {
  std::string ja3;  // "771,ciphers,extensions,groups,point formats" (GREASE left out)
  std::string ja4;
  bool grease = false;  // a GREASE cipher suite was sent
};

std::string hex4(uint16_t v) {
  char b[5];
  std::snprintf(b, sizeof b, "%04x", v);
  return b;
}

std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

std::string sha256Prefix(const std::string& text) {
  return crypto::toHex(crypto::sha256(crypto::asBytes(text))).substr(0, 12);
}

// `replace` swaps extension types before they are counted (a hello as another connection of the
// same browser sends it).
Fingerprint fingerprintOf(std::span<const uint8_t> hello,
                          const std::map<uint16_t, uint16_t>& replace = {}) {
  WireReader r(hello.subspan(4));
  const uint16_t legacy = r.u16();
  r.take(32);
  r.vec(1);
  Fingerprint f;
  std::vector<uint16_t> ciphers, extensions, groups, sigs, versions;
  std::vector<uint8_t> formats;
  std::string alpn;
  bool sni = false;
  for (WireReader c = r.vec(2); !c.empty();) {
    uint16_t v = c.u16();
    if (isGrease(v)) {
      f.grease = true;
    } else {
      ciphers.push_back(v);
    }
  }
  r.vec(1);
  for (WireReader e = r.vec(2); !e.empty();) {
    uint16_t type = e.u16();
    WireReader body = e.vec(2);
    if (isGrease(type)) continue;
    auto swapped = replace.find(type);
    extensions.push_back(swapped == replace.end() ? type : swapped->second);
    if (type == kServerName) sni = true;
    if (type == kSupportedGroups) {
      for (WireReader l = body.vec(2); !l.empty();) {
        uint16_t g = l.u16();
        if (!isGrease(g)) groups.push_back(g);
      }
    }
    if (type == kEcPointFormats) {
      for (WireReader l = body.vec(1); !l.empty();) formats.push_back(l.u8());
    }
    if (type == kSignatureAlgorithms) {
      for (WireReader l = body.vec(2); !l.empty();) sigs.push_back(l.u16());
    }
    if (type == kSupportedVersions) {
      for (WireReader l = body.vec(1); !l.empty();) {
        uint16_t v = l.u16();
        if (!isGrease(v)) versions.push_back(v);
      }
    }
    if (type == kAlpn) {
      WireReader l = body.vec(2);
      auto first = l.vec(1).rest();
      alpn.assign(first.begin(), first.end());
    }
  }
  auto decimal = [](const auto& list) {
    std::vector<std::string> out;
    for (auto v : list) out.push_back(std::to_string(v));
    return join(out, "-");
  };
  f.ja3 = std::to_string(legacy) + "," + decimal(ciphers) + "," + decimal(extensions) + "," +
          decimal(groups) + "," + decimal(formats);
  const uint16_t top =
      versions.empty() ? legacy : *std::max_element(versions.begin(), versions.end());
  const std::string version = top == 0x0304 ? "13" : top == 0x0303 ? "12" : "00";
  char counts[8];
  std::snprintf(counts, sizeof counts, "%02zu%02zu", std::min<std::size_t>(ciphers.size(), 99),
                std::min<std::size_t>(extensions.size(), 99));
  const std::string alpnMark =
      alpn.empty() ? "00" : std::string(1, alpn.front()) + std::string(1, alpn.back());
  std::vector<uint16_t> sortedCiphers = ciphers, sortedExtensions;
  std::sort(sortedCiphers.begin(), sortedCiphers.end());
  for (uint16_t e : extensions) {
    if (e != kServerName && e != kAlpn) sortedExtensions.push_back(e);
  }
  std::sort(sortedExtensions.begin(), sortedExtensions.end());
  auto hexList = [](const std::vector<uint16_t>& list) {
    std::vector<std::string> out;
    for (auto v : list) out.push_back(hex4(v));
    return join(out, ",");
  };
  f.ja4 = "t" + version + (sni ? "d" : "i") + counts + alpnMark + "_" +
          sha256Prefix(hexList(sortedCiphers)) + "_" +
          sha256Prefix(hexList(sortedExtensions) + "_" + hexList(sigs));
  return f;
}

// The ClientHello the own client sends for `fingerprint`, as a loopback listener receives it.
Bytes capturedHello(const std::string& fingerprint) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  Bytes hello;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto sock = co_await acceptor.async_accept(asio::use_awaitable);
        uint8_t head[5];
        co_await asio::async_read(sock, asio::buffer(head), asio::use_awaitable);
        hello.resize(std::size_t(head[3]) << 8 | head[4]);
        co_await asio::async_read(sock, asio::buffer(hello), asio::use_awaitable);
      },
      asio::detached);
  auto options = std::make_shared<ClientOptions>();
  options->serverName = "www.vexlane.test";
  options->spec = fingerprintSpec(fingerprint);
  try {
    engine::testkit::runTask(io, [&]() -> asio::awaitable<void> {
      auto dest = adapter::Socksaddr::fromHostPort("127.0.0.1", acceptor.local_endpoint().port());
      auto tcp = std::make_unique<TcpStream>(co_await connectTcp(dest, std::chrono::seconds(5)));
      co_await Tls13Stream::connect(std::move(tcp), options);
    }());
  } catch (const std::runtime_error&) {
    // The listener closes after the hello.
  }
  return hello;
}

// Published JA4 fingerprints of the browsers whose hellos these shapes follow, as FoxIO's JA4+
// mapping lists them ("ja4plus-mapping.csv" in the FoxIO-LLC/ja4 repository,
// https://github.com/FoxIO-LLC/ja4/blob/main/ja4plus-mapping.csv): its "Chromium Browser",
// "Mozilla Firefox" and "Safari" rows.
constexpr const char* kChromeJa4 = "t13d1516h2_8daaf6152771_02713d6af862";
constexpr const char* kFirefoxJa4 = "t13d1715h2_5b57614c22b0_7121afd63204";
constexpr const char* kSafariJa4 = "t13d2014h2_a09f3c656075_14788d8d241b";

// The listed Firefox hello resumes a session: it carries pre_shared_key (41) where a first
// connection carries session_ticket (35), as NSS sends them. This client never resumes, so its
// Firefox hello is compared with that row as its resumed form would read.
const std::map<uint16_t, uint16_t> kResumed = {{kSessionTicket, 41}};

TEST(Fingerprints, CapturedHellosMatchThePublishedFingerprints) {
  struct Case {
    const char* fingerprint;
    const char* ja4;
    bool resumed;  // compared as resumed (see kResumed)
    bool grease;
  };
  const Case cases[] = {
      {"chrome", kChromeJa4, false, true},   {"edge", kChromeJa4, false, true},
      {"android", kChromeJa4, false, true},  {"randomized", kChromeJa4, false, true},
      {"firefox", kFirefoxJa4, true, false}, {"safari", kSafariJa4, false, true},
      {"ios", kSafariJa4, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fingerprint);
    const Bytes hello = capturedHello(c.fingerprint);
    Fingerprint f = fingerprintOf(hello, c.resumed ? kResumed : std::map<uint16_t, uint16_t>{});
    EXPECT_EQ(f.ja4, c.ja4) << f.ja3;
    EXPECT_EQ(f.grease, c.grease);
  }
}

// Firefox and Safari send their extensions in one fixed order: one JA3 across connections.
TEST(Fingerprints, FirefoxAndSafariKeepOneOrder) {
  for (const char* name : {"firefox", "safari"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fingerprintOf(capturedHello(name)).ja3, fingerprintOf(capturedHello(name)).ja3);
  }
}

// Chrome's extension order changes between connections; "random" lands on a browser's shape.
TEST(Fingerprints, ChromeShufflesAndRandomPicksABrowser) {
  std::set<std::string> chromeJa3;
  for (int i = 0; i < 8; ++i) {
    chromeJa3.insert(fingerprintOf(capturedHello("chrome")).ja3);
    const Bytes hello = capturedHello("random");
    const std::string ja4 = fingerprintOf(hello).ja4;
    EXPECT_TRUE(ja4 == kChromeJa4 || ja4 == kSafariJa4 ||
                fingerprintOf(hello, kResumed).ja4 == kFirefoxJa4)
        << ja4;
  }
  EXPECT_GT(chromeJa3.size(), 1u);
  EXPECT_THROW(fingerprintSpec("netscape"), std::invalid_argument);
}

}  // namespace
}  // namespace engine::transport::tls13
