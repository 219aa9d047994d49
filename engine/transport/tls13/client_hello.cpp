#include "engine/transport/tls13/client_hello.h"

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>

#include "engine/crypto/hash.h"
#include "engine/transport/tls13/wire.h"

namespace engine::transport::tls13 {

namespace {

using crypto::Bytes;

// Fresh GREASE values for one hello; the two GREASE extensions differ, as browsers send them.
struct Grease {
  uint16_t cipher, group, version, extension1, extension2;
  Grease() {
    auto pick = [] { return uint16_t(0x0a0a + 0x1010 * crypto::randomBetween(0, 15)); };
    cipher = pick();
    group = pick();
    version = pick();
    extension1 = pick();
    do extension2 = pick();
    while (extension2 == extension1);
  }
};

struct Context {
  const HelloSpec& spec;
  const HelloInputs& in;
  const Grease& grease;
};

void u16List(Bytes& out, const std::vector<uint16_t>& values, uint16_t grease, int lenBytes) {
  LengthPrefix len(out, lenBytes);
  for (uint16_t v : values) putU16(out, v == kGrease ? grease : v);
  len.close();
}

void writeAlpn(Bytes& out, const std::vector<std::string>& protocols) {
  LengthPrefix list(out, 2);
  for (const auto& p : protocols) {
    if (p.empty() || p.size() > 255) throw std::invalid_argument("tls alpn entry is invalid");
    putU8(out, uint8_t(p.size()));
    putBytes(out, crypto::asBytes(p));
  }
  list.close();
}

const std::vector<std::string>& alpnOf(const Context& c) {
  return c.in.alpn.empty() ? c.spec.alpn : c.in.alpn;
}

using Writer = std::function<void(const Context&, Bytes&)>;

// The body of each extension this client can send, by type.
const std::map<uint16_t, Writer>& writers() {
  static const std::map<uint16_t, Writer> table = {
      {kServerName,
       [](const Context& c, Bytes& out) {
         LengthPrefix list(out, 2);
         putU8(out, 0);  // host_name
         LengthPrefix name(out, 2);
         putBytes(out, crypto::asBytes(c.in.serverName));
         name.close();
         list.close();
       }},
      {kStatusRequest,
       [](const Context&, Bytes& out) {
         putBytes(out, Bytes{1, 0, 0, 0, 0});
       }},
      {kSupportedGroups,
       [](const Context& c, Bytes& out) { u16List(out, c.spec.groups, c.grease.group, 2); }},
      {kEcPointFormats,
       [](const Context&, Bytes& out) {
         putBytes(out, Bytes{1, 0});
       }},
      {kSignatureAlgorithms,
       [](const Context& c, Bytes& out) { u16List(out, c.spec.signatureAlgorithms, 0, 2); }},
      {kAlpn, [](const Context& c, Bytes& out) { writeAlpn(out, alpnOf(c)); }},
      {kSupportedVersions,
       [](const Context& c, Bytes& out) { u16List(out, c.spec.versions, c.grease.version, 1); }},
      {kCookie,
       [](const Context& c, Bytes& out) {
         LengthPrefix len(out, 2);
         putBytes(out, c.in.cookie);
         len.close();
       }},
      {kPskKeyExchangeModes,
       [](const Context&, Bytes& out) {
         putBytes(out, Bytes{1, 1});
       }},
      {kKeyShare,
       [](const Context& c, Bytes& out) {
         LengthPrefix list(out, 2);
         auto share = c.in.shares.begin();
         for (uint16_t g : c.spec.keyShares) {
           if (g == kGrease) {
             putU16(out, c.grease.group);
             putBytes(out, Bytes{0, 1, 0});
             continue;
           }
           if (share == c.in.shares.end()) break;
           putU16(out, (*share)->group());
           LengthPrefix key(out, 2);
           putBytes(out, (*share)->publicKey());
           key.close();
           ++share;
         }
         list.close();
       }},
      {kCompressCertificate,
       [](const Context& c, Bytes& out) { u16List(out, c.spec.certCompression, 0, 1); }},
      {kRecordSizeLimit, [](const Context& c, Bytes& out) { putU16(out, c.spec.recordSizeLimit); }},
      {kDelegatedCredentials,
       [](const Context& c, Bytes& out) { u16List(out, c.spec.delegatedCredentials, 0, 2); }},
      {kRenegotiationInfo, [](const Context&, Bytes& out) { putU8(out, 0); }},
      {kApplicationSettings,
       [](const Context& c, Bytes& out) {
         // The protocols that carry settings: HTTP/2 when offered.
         LengthPrefix list(out, 2);
         for (const auto& p : alpnOf(c)) {
           if (p != "h2") continue;
           putU8(out, uint8_t(p.size()));
           putBytes(out, crypto::asBytes(p));
         }
         list.close();
       }},
      {kEncryptedClientHello,
       [](const Context&, Bytes& out) {
         // A GREASE ECH offer: outer hello, HKDF-SHA256 with AES-128-GCM, a random config id,
         // a random X25519-sized enc and a random payload of a length browsers use.
         putU8(out, 0);
         putU16(out, 0x0001);
         putU16(out, 0x0001);
         putU8(out, uint8_t(crypto::randomBetween(0, 255)));
         Bytes enc(32), payload(std::size_t(144 + 32 * crypto::randomBetween(0, 3)));
         crypto::randomBytes(enc);
         crypto::randomBytes(payload);
         putU16(out, uint16_t(enc.size()));
         putBytes(out, enc);
         putU16(out, uint16_t(payload.size()));
         putBytes(out, payload);
       }},
  };
  return table;
}

}  // namespace

bool isGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

HelloSpec plainHelloSpec() {
  HelloSpec s;
  s.cipherSuites = {0x1301, 0x1302, 0x1303};
  s.extensions = {kServerName, kSupportedGroups,   kSignatureAlgorithms,
                  kAlpn,       kSupportedVersions, kPskKeyExchangeModes,
                  kKeyShare};
  s.groups = {kX25519, kSecp256r1, kSecp384r1};
  s.keyShares = {kX25519};
  s.signatureAlgorithms = {0x0403, 0x0503, 0x0603, 0x0807, 0x0808, 0x0804, 0x0805,
                           0x0806, 0x0809, 0x080a, 0x080b, 0x0401, 0x0501, 0x0601};
  s.versions = {0x0304};
  s.padTo512 = false;
  return s;
}

BuiltHello buildClientHello(const HelloSpec& spec, const HelloInputs& in) {
  Grease grease;
  Context ctx{spec, in, grease};
  std::vector<uint16_t> order = spec.extensions;
  if (spec.shuffleExtensions) {
    // Shuffles the extensions between the fixed ones (GREASE, padding) in place.
    std::vector<std::size_t> movable;
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (order[i] != kGrease && order[i] != kPadding) movable.push_back(i);
    }
    for (std::size_t i = movable.size(); i > 1; --i) {
      std::size_t j = crypto::randomBetween(0, uint32_t(i - 1));
      std::swap(order[movable[i - 1]], order[movable[j]]);
    }
  }
  Bytes body;
  putU16(body, 0x0303);
  putBytes(body, in.random);
  putU8(body, uint8_t(in.sessionId.size()));
  const std::size_t sessionIdAt = body.size();
  putBytes(body, in.sessionId);
  u16List(body, spec.cipherSuites, grease.cipher, 2);
  putBytes(body, Bytes{1, 0});  // compression: null only
  LengthPrefix extensions(body, 2);
  bool firstGrease = true;
  std::size_t paddingAt = 0;
  std::size_t echAt = 0;
  for (uint16_t type : order) {
    if (type == kGrease) {
      putU16(body, firstGrease ? grease.extension1 : grease.extension2);
      // The second GREASE extension of a browser carries one zero byte.
      putBytes(body, firstGrease ? Bytes{0, 0} : Bytes{0, 1, 0});
      firstGrease = false;
      continue;
    }
    if (type == kServerName && in.serverName.empty()) continue;
    if (type == kAlpn && alpnOf(ctx).empty()) continue;
    if (type == kCookie && in.cookie.empty()) continue;
    if (type == kEncryptedClientHello && !in.echExtension.empty()) {
      putU16(body, type);
      putU16(body, uint16_t(in.echExtension.size()));
      echAt = body.size();
      putBytes(body, in.echExtension);
      continue;
    }
    if (type == kPadding) {
      paddingAt = body.size();
      putU16(body, kPadding);
      putU16(body, 0);
      continue;
    }
    putU16(body, type);
    LengthPrefix len(body, 2);
    auto w = writers().find(type);
    if (w != writers().end()) w->second(ctx, body);
    len.close();
  }
  if (in.cookie.size() && std::find(order.begin(), order.end(), kCookie) == order.end()) {
    putU16(body, kCookie);
    LengthPrefix len(body, 2);
    writers().at(kCookie)(ctx, body);
    len.close();
  }
  if (!in.echExtension.empty() && !echAt) {
    putU16(body, kEncryptedClientHello);
    putU16(body, uint16_t(in.echExtension.size()));
    echAt = body.size();
    putBytes(body, in.echExtension);
  }
  if (paddingAt) {
    // Pads a hello (with its 4-byte header) of 256..511 bytes up to 512; outside that range
    // the extension is dropped, or sent empty when the spec always sends it.
    const std::size_t size = body.size() + 4;
    if (size > 0xff && size < 0x200) {
      std::size_t pad = 0x200 - size;
      body.insert(body.begin() + std::ptrdiff_t(paddingAt + 4), pad, 0);
      body[paddingAt + 2] = uint8_t(pad >> 8);
      body[paddingAt + 3] = uint8_t(pad);
      if (echAt > paddingAt) echAt += pad;
    } else if (spec.padTo512) {
      body.erase(body.begin() + std::ptrdiff_t(paddingAt),
                 body.begin() + std::ptrdiff_t(paddingAt + 4));
      if (echAt > paddingAt) echAt -= 4;
    }
  }
  extensions.close();
  BuiltHello out;
  out.message = {1};
  putU24(out.message, uint32_t(body.size()));
  putBytes(out.message, body);
  out.sessionIdOffset = 4 + sessionIdAt;
  if (echAt) out.echOffset = 4 + echAt;
  return out;
}

}  // namespace engine::transport::tls13
