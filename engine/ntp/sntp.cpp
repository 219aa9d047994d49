/*
 * Converts between system time and 64-bit NTP timestamps, builds a client request, and turns a
 * server's answer into a clock offset. No state is kept between calls: the caller must pass
 * offsetFrom the same `sent` it gave makeRequest, since the answer is matched by encoding that
 * time again.
 */
#include "engine/ntp/sntp.h"

namespace engine::ntp {
namespace {

using std::chrono::nanoseconds;

// Seconds from 1900-01-01 (NTP's epoch) to 1970-01-01.
constexpr std::int64_t kEpochDelta = 2208988800;
constexpr std::size_t kOriginate = 24, kReceive = 32, kTransmit = 40;

// Big-endian, with no bounds check: the caller ensures that `at` + 8 bytes exist.
std::uint64_t readTime(std::span<const std::uint8_t> p, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | p[at + i];
  return v;
}

std::int64_t nanosOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::uint64_t toNtpTime(std::chrono::system_clock::time_point t) {
  const std::int64_t ns = nanosOf(t);
  std::int64_t seconds = ns / 1'000'000'000, rest = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative rest: -0.25 s becomes
  // second -1 plus 750,000,000 ns.
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  const auto ntpSeconds = static_cast<std::uint64_t>(seconds + kEpochDelta) & 0xffffffffu;
  const auto fraction = (static_cast<std::uint64_t>(rest) << 32) / 1'000'000'000u;
  return ntpSeconds << 32 | fraction;
}

std::chrono::system_clock::time_point fromNtpTime(std::uint64_t ntp) {
  std::int64_t seconds = static_cast<std::int64_t>(ntp >> 32);
  // The 32-bit seconds wrap in 2036, so a clear top bit is read as the next era: Unix second
  // 2085978497 is sent as 1 and comes back whole.
  if (seconds < 0x80000000LL) seconds += 0x100000000LL;  // the era after 2036
  const auto fraction = ntp & 0xffffffffu;
  const std::int64_t ns = (seconds - kEpochDelta) * 1'000'000'000 +
                          static_cast<std::int64_t>((fraction * 1'000'000'000u) >> 32);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(nanoseconds(ns)));
}

std::array<std::uint8_t, kPacketSize> makeRequest(std::chrono::system_clock::time_point sent) {
  std::array<std::uint8_t, kPacketSize> p{};
  p[0] = (4 << 3) | 3;  // leap indicator 0, version 4, mode 3 (client)
  const std::uint64_t t = toNtpTime(sent);
  for (std::size_t i = 0; i < 8; ++i)
    p[kTransmit + i] = static_cast<std::uint8_t>(t >> (56 - 8 * i));
  return p;
}

std::expected<nanoseconds, std::string> offsetFrom(std::span<const std::uint8_t> answer,
                                                   std::chrono::system_clock::time_point sent,
                                                   std::chrono::system_clock::time_point received) {
  if (answer.size() < kPacketSize) return std::unexpected("short answer");
  if ((answer[0] & 7) != 4) return std::unexpected("not a server's answer");
  const int leap = answer[0] >> 6, stratum = answer[1];
  if (stratum == 0) return std::unexpected("server refused (kiss-o'-death)");
  if (leap == 3 || stratum > 15) return std::unexpected("server is not synchronised");
  // Compared in encoded form because decoding rounds down and could miss an exact match.
  if (readTime(answer, kOriginate) != toNtpTime(sent)) return std::unexpected(kStaleAnswer);
  if (readTime(answer, kTransmit) == 0) return std::unexpected("answer without a time");
  const std::int64_t t1 = nanosOf(sent), t4 = nanosOf(received);
  const std::int64_t t2 = nanosOf(fromNtpTime(readTime(answer, kReceive)));
  const std::int64_t t3 = nanosOf(fromNtpTime(readTime(answer, kTransmit)));
  // The travel time cancels if both ways take equally long: 90 s ahead with 20 ms each way gives
  // (90.02 + 89.98) / 2 = 90 s.
  return nanoseconds(((t2 - t1) + (t3 - t4)) / 2);
}

}  // namespace engine::ntp
