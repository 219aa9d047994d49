// DNS messages (RFC 1035): parsing the wire form into a Message and writing it back. Names are
// kept as dotted text without the trailing dot; compression pointers are followed on read (with a
// loop guard) and not used on write. Record data is kept raw except for A and AAAA, which the
// accessors decode. The DNS side, the router's sniffers and the rule sets all read it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace engine::dns {

namespace rr {
inline constexpr uint16_t kA = 1, kNs = 2, kCname = 5, kSoa = 6, kPtr = 12, kMx = 15, kTxt = 16,
                          kAaaa = 28, kSrv = 33, kOpt = 41, kSvcb = 64, kHttps = 65, kAny = 255;
}
namespace rcode {
inline constexpr uint8_t kNoError = 0, kFormErr = 1, kServFail = 2, kNxDomain = 3, kNotImp = 4,
                         kRefused = 5;
}

struct Question {
  std::string name;
  uint16_t type = rr::kA;
  uint16_t qclass = 1;
};

struct Record {
  std::string name;
  uint16_t type = rr::kA;
  uint16_t rclass = 1;
  uint32_t ttl = 0;
  std::string data;  // raw RDATA (names inside are expanded for CNAME/NS/PTR)

  std::optional<boost::asio::ip::address> address() const;  // A and AAAA
  static Record fromAddress(const std::string& name, const boost::asio::ip::address& a,
                            uint32_t ttl);
};

struct Message {
  uint16_t id = 0;
  bool response = false;
  uint8_t opcode = 0;
  bool authoritative = false;
  bool truncated = false;
  bool recursionDesired = true;
  bool recursionAvailable = false;
  uint8_t rcode = rcode::kNoError;
  std::vector<Question> questions;
  std::vector<Record> answers, authority, additional;

  std::vector<boost::asio::ip::address> addresses() const;  // A/AAAA of the answer section
  // The smallest TTL of the answer and authority sections (none: nullopt).
  std::optional<uint32_t> minTtl() const;
};

// Fails with a sentence saying what is malformed; never reads past `wire`.
std::expected<Message, std::string> parseMessage(std::string_view wire);
// Throws std::invalid_argument on a name that cannot be written (label over 63 bytes, ...).
std::string serializeMessage(const Message& m);

// A recursive query for one name and type, with a random id.
Message makeQuery(const std::string& name, uint16_t type);
// An answer skeleton for `query`: same id and question, response flags set.
Message makeReply(const Message& query, uint8_t code = rcode::kNoError);

// Names of record types ("A", "AAAA", "HTTPS", ...) and of answer codes, both ways. Unknown
// type texts may be decimal numbers.
std::optional<uint16_t> typeFromName(std::string_view name);
std::optional<uint8_t> rcodeFromName(std::string_view name);

// `reply` as a UDP client of `query` can take it: unchanged when it fits in what the client
// accepts (512 bytes, or what its OPT record offers), otherwise the question alone with the
// truncation bit set, so the client asks again over TCP.
std::string fitForUdp(std::string_view query, std::string reply);
std::string fitForUdp(const Message& query, std::string reply);

// Lower-cases and drops one trailing dot.
std::string canonicalName(std::string_view name);

}  // namespace engine::dns
