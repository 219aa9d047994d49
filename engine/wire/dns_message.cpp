#include "engine/wire/dns_message.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <random>
#include <stdexcept>

namespace engine::dns {

namespace {

class Reader {
 public:
  explicit Reader(std::string_view w) : w_(w) {}
  bool u8(uint8_t& v) {
    if (pos_ + 1 > w_.size()) return false;
    v = static_cast<uint8_t>(w_[pos_++]);
    return true;
  }
  bool u16(uint16_t& v) {
    if (pos_ + 2 > w_.size()) return false;
    v = static_cast<uint16_t>((static_cast<uint8_t>(w_[pos_]) << 8) |
                              static_cast<uint8_t>(w_[pos_ + 1]));
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t& v) {
    uint16_t a, b;
    if (!u16(a) || !u16(b)) return false;
    v = (uint32_t(a) << 16) | b;
    return true;
  }
  bool bytes(std::size_t n, std::string& out) {
    if (pos_ + n > w_.size()) return false;
    out.assign(w_.substr(pos_, n));
    pos_ += n;
    return true;
  }
  // Reads a possibly compressed name starting at the current position.
  bool name(std::string& out) { return nameAt(pos_, out, true); }
  bool nameAt(std::size_t& at, std::string& out, bool advance) {
    out.clear();
    std::size_t p = at;
    bool jumped = false;
    int jumps = 0;
    std::size_t total = 0;
    while (true) {
      if (p >= w_.size()) return false;
      uint8_t len = static_cast<uint8_t>(w_[p]);
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= w_.size() || ++jumps > 64) return false;
        std::size_t target = ((len & 0x3F) << 8) | static_cast<uint8_t>(w_[p + 1]);
        if (!jumped && advance) at = p + 2;
        jumped = true;
        if (target >= p) return false;  // only backwards pointers, so no loop
        p = target;
        continue;
      }
      if (len & 0xC0) return false;
      if (len == 0) {
        if (!jumped && advance) at = p + 1;
        return true;
      }
      if (p + 1 + len > w_.size()) return false;
      total += len + 1;
      if (total > 255) return false;
      if (!out.empty()) out += '.';
      out.append(w_.substr(p + 1, len));
      p += 1 + len;
    }
  }
  std::size_t pos() const { return pos_; }
  void setPos(std::size_t p) { pos_ = p; }
  std::string_view wire() const { return w_; }

 private:
  std::string_view w_;
  std::size_t pos_ = 0;
};

void putU16(std::string& o, uint16_t v) {
  o += static_cast<char>(v >> 8);
  o += static_cast<char>(v & 0xFF);
}
void putU32(std::string& o, uint32_t v) {
  putU16(o, static_cast<uint16_t>(v >> 16));
  putU16(o, static_cast<uint16_t>(v & 0xFFFF));
}
void putName(std::string& o, std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::size_t total = 0;
  while (!name.empty()) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    if (label.empty() || label.size() > 63) throw std::invalid_argument("invalid DNS name");
    total += label.size() + 1;
    if (total > 254) throw std::invalid_argument("DNS name too long");
    o += static_cast<char>(label.size());
    o.append(label);
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  o += '\0';
}

bool isNameRecord(uint16_t t) { return t == rr::kCname || t == rr::kNs || t == rr::kPtr; }

bool readRecord(Reader& r, Record& rec) {
  uint16_t len;
  if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(rec.rclass) || !r.u32(rec.ttl) || !r.u16(len))
    return false;
  std::size_t start = r.pos();
  if (start + len > r.wire().size()) return false;
  if (isNameRecord(rec.type)) {
    std::size_t at = start;
    std::string target;
    if (!r.nameAt(at, target, true)) return false;
    rec.data = target;  // kept as text; written back as a name
    r.setPos(start + len);
    return true;
  }
  return r.bytes(len, rec.data);
}

void writeRecord(std::string& o, const Record& rec) {
  putName(o, rec.name);
  putU16(o, rec.type);
  putU16(o, rec.rclass);
  putU32(o, rec.ttl);
  if (isNameRecord(rec.type)) {
    std::string n;
    putName(n, rec.data);
    putU16(o, static_cast<uint16_t>(n.size()));
    o += n;
  } else {
    if (rec.data.size() > 0xFFFF) throw std::invalid_argument("record data too long");
    putU16(o, static_cast<uint16_t>(rec.data.size()));
    o += rec.data;
  }
}

constexpr std::array<std::pair<std::string_view, uint16_t>, 14> kTypes{{
    {"A", rr::kA},
    {"NS", rr::kNs},
    {"CNAME", rr::kCname},
    {"SOA", rr::kSoa},
    {"PTR", rr::kPtr},
    {"MX", rr::kMx},
    {"TXT", rr::kTxt},
    {"AAAA", rr::kAaaa},
    {"SRV", rr::kSrv},
    {"OPT", rr::kOpt},
    {"SVCB", rr::kSvcb},
    {"HTTPS", rr::kHttps},
    {"ANY", rr::kAny},
    {"CAA", 257},
}};

std::string upper(std::string_view s) {
  std::string u(s);
  for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

}  // namespace

std::optional<boost::asio::ip::address> Record::address() const {
  if (type == rr::kA && data.size() == 4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::copy(data.begin(), data.end(), b.begin());
    return boost::asio::ip::address_v4(b);
  }
  if (type == rr::kAaaa && data.size() == 16) {
    boost::asio::ip::address_v6::bytes_type b;
    std::copy(data.begin(), data.end(), b.begin());
    return boost::asio::ip::address_v6(b);
  }
  return std::nullopt;
}

Record Record::fromAddress(const std::string& name, const boost::asio::ip::address& a,
                           uint32_t ttl) {
  Record r;
  r.name = name;
  r.ttl = ttl;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    r.type = rr::kA;
    r.data.assign(b.begin(), b.end());
  } else {
    auto b = a.to_v6().to_bytes();
    r.type = rr::kAaaa;
    r.data.assign(b.begin(), b.end());
  }
  return r;
}

std::vector<boost::asio::ip::address> Message::addresses() const {
  std::vector<boost::asio::ip::address> out;
  for (const auto& r : answers)
    if (auto a = r.address()) out.push_back(*a);
  return out;
}

std::optional<uint32_t> Message::minTtl() const {
  std::optional<uint32_t> m;
  for (const auto* sec : {&answers, &authority})
    for (const auto& r : *sec)
      if (r.type != rr::kOpt && (!m || r.ttl < *m)) m = r.ttl;
  return m;
}

std::expected<Message, std::string> parseMessage(std::string_view wire) {
  Reader r(wire);
  Message m;
  uint16_t flags, qd, an, ns, ar;
  if (!r.u16(m.id) || !r.u16(flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar))
    return std::unexpected("DNS message shorter than its 12-byte header");
  m.response = flags & 0x8000;
  m.opcode = (flags >> 11) & 0xF;
  m.authoritative = flags & 0x0400;
  m.truncated = flags & 0x0200;
  m.recursionDesired = flags & 0x0100;
  m.recursionAvailable = flags & 0x0080;
  m.rcode = flags & 0xF;
  // Every question takes at least 5 bytes and every record 11: counts beyond that are lies.
  if (std::size_t(qd) * 5 + (std::size_t(an) + ns + ar) * 11 > wire.size())
    return std::unexpected("DNS message counts exceed its length");
  for (int i = 0; i < qd; ++i) {
    Question q;
    if (!r.name(q.name) || !r.u16(q.type) || !r.u16(q.qclass))
      return std::unexpected("malformed DNS question");
    m.questions.push_back(std::move(q));
  }
  auto section = [&](int n, std::vector<Record>& out) {
    for (int i = 0; i < n; ++i) {
      Record rec;
      if (!readRecord(r, rec)) return false;
      out.push_back(std::move(rec));
    }
    return true;
  };
  if (!section(an, m.answers) || !section(ns, m.authority) || !section(ar, m.additional))
    return std::unexpected("malformed DNS resource record");
  return m;
}

std::string serializeMessage(const Message& m) {
  std::string o;
  putU16(o, m.id);
  uint16_t flags = (m.response ? 0x8000 : 0) | ((m.opcode & 0xF) << 11) |
                   (m.authoritative ? 0x0400 : 0) | (m.truncated ? 0x0200 : 0) |
                   (m.recursionDesired ? 0x0100 : 0) | (m.recursionAvailable ? 0x0080 : 0) |
                   (m.rcode & 0xF);
  putU16(o, flags);
  for (auto n : {m.questions.size(), m.answers.size(), m.authority.size(), m.additional.size()}) {
    if (n > 0xFFFF) throw std::invalid_argument("too many DNS records");
    putU16(o, static_cast<uint16_t>(n));
  }
  for (const auto& q : m.questions) {
    putName(o, q.name);
    putU16(o, q.type);
    putU16(o, q.qclass);
  }
  for (const auto* sec : {&m.answers, &m.authority, &m.additional})
    for (const auto& rec : *sec) writeRecord(o, rec);
  return o;
}

Message makeQuery(const std::string& name, uint16_t type) {
  thread_local std::mt19937 rng{std::random_device{}()};
  Message m;
  m.id = static_cast<uint16_t>(rng());
  m.questions.push_back({canonicalName(name), type, 1});
  return m;
}

Message makeReply(const Message& query, uint8_t code) {
  Message m;
  m.id = query.id;
  m.response = true;
  m.opcode = query.opcode;
  m.recursionDesired = query.recursionDesired;
  m.recursionAvailable = true;
  m.rcode = code;
  m.questions = query.questions;
  return m;
}

std::string fitForUdp(std::string_view query, std::string reply) {
  if (reply.size() <= 512) return reply;
  auto q = parseMessage(query);
  if (!q) return reply;
  return fitForUdp(*q, std::move(reply));
}

std::string fitForUdp(const Message& q, std::string reply) {
  if (reply.size() <= 512) return reply;
  std::size_t limit = 512;
  for (const auto& r : q.additional)
    if (r.type == rr::kOpt) limit = std::max<std::size_t>(limit, r.rclass);
  if (reply.size() <= limit) return reply;
  auto full = parseMessage(reply);
  Message cut = makeReply(q, full ? full->rcode : rcode::kServFail);
  cut.truncated = true;
  return serializeMessage(cut);
}

std::optional<uint16_t> typeFromName(std::string_view name) {
  auto u = upper(name);
  for (const auto& [n, v] : kTypes)
    if (n == u) return v;
  uint16_t v = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec == std::errc() && p == name.data() + name.size() && !name.empty()) return v;
  return std::nullopt;
}

std::optional<uint8_t> rcodeFromName(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, uint8_t>, 12> kCodes{{
      {"NOERROR", rcode::kNoError},
      {"SUCCESS", rcode::kNoError},
      {"FORMERR", rcode::kFormErr},
      {"FORMAT_ERROR", rcode::kFormErr},
      {"SERVFAIL", rcode::kServFail},
      {"SERVER_FAILURE", rcode::kServFail},
      {"NXDOMAIN", rcode::kNxDomain},
      {"NAME_ERROR", rcode::kNxDomain},
      {"NOTIMP", rcode::kNotImp},
      {"NOT_IMPLEMENTED", rcode::kNotImp},
      {"REFUSED", rcode::kRefused},
      {"REFUSE", rcode::kRefused},
  }};
  auto u = upper(name);
  for (const auto& [n, v] : kCodes)
    if (n == u) return v;
  return std::nullopt;
}

std::string canonicalName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string s(name);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace engine::dns
