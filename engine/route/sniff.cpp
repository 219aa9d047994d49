#include "engine/route/sniff.h"

#include <cctype>

#include "engine/dns/message.h"
#include "engine/route/quic_sniff.h"

namespace engine::route {

namespace {

uint16_t be16(std::string_view s, std::size_t p) {
  return static_cast<uint16_t>((uint8_t(s[p]) << 8) | uint8_t(s[p + 1]));
}

bool validHost(const std::string& h) {
  if (h.empty() || h.size() > 253) return false;
  for (unsigned char c : h)
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_')) return false;
  return true;
}

class FnSniffer final : public Sniffer {
 public:
  using Fn = bool (*)(std::string_view, adapter::Metadata&);
  explicit FnSniffer(Fn fn) : fn_(fn) {}
  bool sniff(std::string_view head, adapter::Metadata& m) const override { return fn_(head, m); }

 private:
  Fn fn_;
};

}  // namespace

std::optional<std::string> tlsServerName(std::string_view s) {
  // Record: type 22, version, length; handshake: type 1, 24-bit length, ClientHello body.
  if (s.size() < 9 || uint8_t(s[0]) != 22 || uint8_t(s[1]) != 3 || uint8_t(s[5]) != 1)
    return std::nullopt;
  std::size_t end = std::min<std::size_t>(s.size(), 5 + be16(s, 3));
  std::size_t p = 9 + 2 + 32;  // client version, random
  if (p + 1 > end) return std::nullopt;
  p += 1 + uint8_t(s[p]);  // session id
  if (p + 2 > end) return std::nullopt;
  p += 2 + be16(s, p);  // cipher suites
  if (p + 1 > end) return std::nullopt;
  p += 1 + uint8_t(s[p]);  // compression methods
  if (p + 2 > end) return std::nullopt;
  std::size_t extEnd = std::min(end, p + 2 + be16(s, p));
  p += 2;
  while (p + 4 <= extEnd) {
    uint16_t type = be16(s, p), len = be16(s, p + 2);
    p += 4;
    if (p + len > extEnd) return std::nullopt;
    if (type == 0 && len >= 5) {  // server_name: list length, name type 0, name length, name
      std::size_t q = p + 2;
      if (uint8_t(s[q]) != 0) return std::nullopt;
      uint16_t n = be16(s, q + 1);
      if (q + 3 + n > p + len) return std::nullopt;
      std::string name(s.substr(q + 3, n));
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!validHost(name)) return std::nullopt;
      return name;
    }
    p += len;
  }
  return std::nullopt;
}

std::optional<std::string> httpHost(std::string_view s) {
  static constexpr std::string_view kMethods[] = {"GET ", "POST ", "HEAD ", "PUT ", "DELETE ",
                                                  "OPTIONS ", "PATCH ", "CONNECT ", "TRACE "};
  bool method = false;
  for (auto m : kMethods) method = method || s.starts_with(m);
  if (!method) return std::nullopt;
  auto headEnd = s.find("\r\n\r\n");
  auto head = s.substr(0, headEnd);
  std::size_t p = head.find("\r\n");
  while (p != std::string_view::npos) {
    std::size_t next = head.find("\r\n", p + 2);
    auto line = head.substr(p + 2, next == std::string_view::npos ? std::string_view::npos : next - p - 2);
    if (line.size() > 5 && (line[0] == 'H' || line[0] == 'h')) {
      std::string name(line.substr(0, 5));
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "host:") {
        std::string v(line.substr(5));
        v.erase(0, v.find_first_not_of(" \t"));
        v.erase(v.find_last_not_of(" \t") + 1);
        if (!v.empty() && v[0] == '[') {
          v = v.substr(1, v.find(']') - 1);
        } else if (auto c = v.rfind(':'); c != std::string::npos) {
          v.resize(c);
        }
        for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (v.empty()) return std::nullopt;
        return v;
      }
    }
    p = next;
  }
  return std::nullopt;
}

bool looksLikeDnsDatagram(std::string_view s) {
  if (s.size() < 12) return false;
  auto m = dns::parseMessage(s);
  return m && !m->response && m->questions.size() == 1;
}

bool looksLikeDnsStream(std::string_view s) {
  if (s.size() < 2 + 12) return false;
  std::size_t len = be16(s, 0);
  if (len < 12 || s.size() < 2 + len) return false;
  return looksLikeDnsDatagram(s.substr(2, len));
}

std::shared_ptr<Sniffer> makeTlsSniffer() {
  return std::make_shared<FnSniffer>([](std::string_view h, adapter::Metadata& m) {
    if (m.network == adapter::Network::kUdp) return false;
    auto name = tlsServerName(h);
    if (!name) return false;
    m.protocol = "tls";
    m.sniffedHost = *name;
    return true;
  });
}

std::shared_ptr<Sniffer> makeHttpSniffer() {
  return std::make_shared<FnSniffer>([](std::string_view h, adapter::Metadata& m) {
    if (m.network == adapter::Network::kUdp) return false;
    auto host = httpHost(h);
    if (!host) return false;
    m.protocol = "http";
    m.sniffedHost = *host;
    return true;
  });
}

std::shared_ptr<Sniffer> makeDnsSniffer() {
  return std::make_shared<FnSniffer>([](std::string_view h, adapter::Metadata& m) {
    bool query = m.network == adapter::Network::kUdp ? looksLikeDnsDatagram(h) : looksLikeDnsStream(h);
    if (!query) return false;
    m.protocol = "dns";
    return true;
  });
}

void addBuiltinSniffers(Router& router) {
  router.addSniffer("tls", makeTlsSniffer());
  router.addSniffer("http", makeHttpSniffer());
  router.addSniffer("dns", makeDnsSniffer());
  router.addSniffer("quic", makeQuicSniffer());
}

}  // namespace engine::route
