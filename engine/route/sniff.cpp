#include "engine/route/sniff.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "engine/wire/big_endian.h"
#include "engine/wire/dns_message.h"
#include "engine/wire/url.h"
#include "engine/route/client_hello.h"
#include "engine/route/quic_sniff.h"

namespace engine::route {

namespace {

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
  // Record: type 22 (handshake), version 3.x, length; the handshake message follows.
  if (s.size() < 9 || uint8_t(s[0]) != 22 || uint8_t(s[1]) != 3) return std::nullopt;
  return clientHelloServerName(s.substr(5, adapter::readBe16(s, 3)));
}

std::optional<std::string> httpHost(std::string_view s) {
  static constexpr std::string_view kMethods[] = {
      "GET ", "POST ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH ", "CONNECT ", "TRACE "};
  bool method = false;
  for (auto m : kMethods) method = method || s.starts_with(m);
  if (!method) return std::nullopt;
  auto headEnd = s.find("\r\n\r\n");
  auto head = s.substr(0, headEnd);
  std::size_t p = head.find("\r\n");
  while (p != std::string_view::npos) {
    std::size_t next = head.find("\r\n", p + 2);
    auto line =
        head.substr(p + 2, next == std::string_view::npos ? std::string_view::npos : next - p - 2);
    if (line.size() > 5 && (line[0] == 'H' || line[0] == 'h')) {
      std::string name(line.substr(0, 5));
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "host:") {
        std::string_view v = line.substr(5);
        v = base::trim(v, base::kAsciiBlanks);
        auto hp = adapter::splitHostPort(v, 80);
        if (!hp) return std::nullopt;
        for (auto& c : hp->host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return hp->host;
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
  std::size_t len = adapter::readBe16(s, 0);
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
    bool query =
        m.network == adapter::Network::kUdp ? looksLikeDnsDatagram(h) : looksLikeDnsStream(h);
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
