// The SNTP exchange: the 48-byte client request and the clock offset a server's answer tells.
// Pure: the caller gives the local wall times at which the request left and the answer came.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace engine::ntp {

inline constexpr std::size_t kPacketSize = 48;
// The reason offsetFrom() gives for an answer to another request.
inline constexpr const char* kStaleAnswer = "answer to another request";

// Version 4, client mode; `sent` goes in the transmit time, which the server echoes back.
std::array<std::uint8_t, kPacketSize> makeRequest(std::chrono::system_clock::time_point sent);

// What to add to the local wall clock to get the server's time: ((T2 - T1) + (T3 - T4)) / 2 of
// the four times of the exchange. Fails with a short reason when `answer` is not a server's
// answer to the request sent at `sent` (too short, not server mode, a kiss-o'-death or
// unsynchronised server, another request's echo).
std::expected<std::chrono::nanoseconds, std::string> offsetFrom(
    std::span<const std::uint8_t> answer, std::chrono::system_clock::time_point sent,
    std::chrono::system_clock::time_point received);

// NTP's 64-bit time (seconds since 1900 and a binary fraction) and back; times after 2036 wrap
// into the next era, which the reading side takes for seconds below 2^31.
std::uint64_t toNtpTime(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point fromNtpTime(std::uint64_t ntp);

}  // namespace engine::ntp
