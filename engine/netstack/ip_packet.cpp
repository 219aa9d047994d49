/*
 * Turns raw packet bytes into header fields and back, with the checksum work resting on two
 * helpers: sumWords accumulates, fold reduces and complements. parsePacket checks the IP layer
 * first, narrows the input to the transport bytes, then verifies and decodes UDP or TCP. The TCP
 * builders all end in buildTcpParts, which has writeIp allocate a zeroed packet and write the IP
 * header, then adds options, payload and checksum in that order. A parsed payload is a view into
 * the caller's buffer, while built packets own their bytes.
 */
#include "engine/netstack/ip_packet.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace engine::netstack {

namespace asio = boost::asio;

namespace {

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// One's-complement sum of big-endian 16-bit words, not yet folded. The bulk is summed eight
// bytes at a time in the machine's byte order: a one's-complement sum commutes with swapping
// the bytes of every word, so the folded native sum, swapped, is the big-endian one.
uint64_t sumWords(std::span<const uint8_t> d, uint64_t acc = 0) {
  const std::size_t bulk = d.size() & ~std::size_t(7);
  uint64_t native = 0;
  for (std::size_t i = 0; i < bulk; i += 8) {
    uint64_t w;
    std::memcpy(&w, d.data() + i, 8);
    native += w;
    native += native < w;  // end-around carry
  }
  // The byte swap below needs a value of exactly 16 bits. The first fold leaves at most
  // 0x1fffffffe, the next at most 0x2fffe, the third at most 0x10001, so only the fourth is sure
  // to fit.
  native = (native & 0xffffffff) + (native >> 32);
  native = (native & 0xffff) + (native >> 16);
  native = (native & 0xffff) + (native >> 16);
  native = (native & 0xffff) + (native >> 16);
  if constexpr (std::endian::native == std::endian::little)
    native = ((native & 0xff) << 8) | (native >> 8);
  acc += native;
  // The bulk has an even length, so the remaining bytes still pair up as the same words. An odd
  // last byte counts as the high half of a word padded with zero; a sum continued through `acc`
  // therefore needs every piece but the last to be even in length.
  std::size_t i = bulk;
  for (; i + 1 < d.size(); i += 2) acc += uint32_t(d[i] << 8 | d[i + 1]);
  if (i < d.size()) acc += uint32_t(d[i] << 8);
  return acc;
}
// Adds the carries back in until 16 bits remain, then complements. Data that includes its own
// correct checksum sums to 0xffff and so yields 0, which is what the parser tests: 0x1fffe becomes
// 0xfffe + 1 = 0xffff, complemented 0.
uint16_t fold(uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return uint16_t(~acc);
}

// The family of `src` decides how both addresses are read, so `dst` must be of the same family.
// Protocol and length are added as plain numbers, since the zero bytes around them in the real
// pseudo-header add nothing.
uint64_t pseudoHeader(const asio::ip::address& src, const asio::ip::address& dst, uint8_t proto,
                      std::size_t length) {
  uint64_t acc = 0;
  if (src.is_v4()) {
    auto s = src.to_v4().to_bytes(), d = dst.to_v4().to_bytes();
    acc = sumWords(s, acc);
    acc = sumWords(d, acc);
  } else {
    auto s = src.to_v6().to_bytes(), d = dst.to_v6().to_bytes();
    acc = sumWords(s, acc);
    acc = sumWords(d, acc);
  }
  return acc + proto + length;
}

// Writes the IP header for a payload of `l4` bytes, of which the first `kept` are allocated
// behind it; returns the offset of the payload.
std::size_t writeIp(crypto::Bytes& out, const asio::ip::address& src, const asio::ip::address& dst,
                    uint8_t proto, std::size_t l4, std::size_t kept) {
  if (src.is_v4()) {
    // Zeroing the whole buffer matters beyond the unused fields: the checksum fields must read as
    // zero while the sums over them are taken.
    out.assign(20 + kept, 0);
    out[0] = 0x45;
    // The length field has 16 bits, so the caller must keep 20 + l4 within 65535.
    put16(&out[2], uint16_t(20 + l4));
    out[6] = 0x40;  // don't fragment
    out[8] = 64;
    out[9] = proto;
    auto s = src.to_v4().to_bytes(), d = dst.to_v4().to_bytes();
    std::memcpy(&out[12], s.data(), 4);
    std::memcpy(&out[16], d.data(), 4);
    // Comes last, because it covers every header field set above.
    put16(&out[10], fold(sumWords({out.data(), 20})));
    return 20;
  }
  out.assign(40 + kept, 0);
  out[0] = 0x60;
  // Unlike the IPv4 total, this length leaves out the 40-byte header, and IPv6 has no header
  // checksum to fill in.
  put16(&out[4], uint16_t(l4));
  out[6] = proto;
  out[7] = 64;
  auto s = src.to_v6().to_bytes(), d = dst.to_v6().to_bytes();
  std::memcpy(&out[8], s.data(), 16);
  std::memcpy(&out[24], d.data(), 16);
  return 40;
}

// A TCP segment: headers, then the payload written by `fill` (none: only the headers are built,
// the lengths still counting `payloadSize`).
crypto::Bytes buildTcpParts(const asio::ip::address& src, const asio::ip::address& dst,
                            const TcpHeader& h, std::size_t payloadSize,
                            const std::function<void(std::span<uint8_t>)>* fill,
                            bool partialChecksum) {
  const std::size_t blocks = std::min<std::size_t>(h.sackBlocks, TcpHeader::kMaxSackBlocks);
  // Each option is padded to a multiple of four, as the header length is stored in four-byte
  // units. MSS, window scale and SACK-permitted give 12, so the length byte becomes (20 + 12) / 4
  // << 4 = 0x80. That field ends at 60 bytes, leaving 40 for options: four SACK blocks take 36 and
  // leave room for one more option.
  std::size_t opts = (h.mss ? 4 : 0) + (h.windowScale ? 4 : 0) + (h.sackPermitted ? 4 : 0) +
                     (blocks ? 4 + 8 * blocks : 0);
  std::size_t l4 = 20 + opts + payloadSize;
  crypto::Bytes out;
  std::size_t at = writeIp(out, src, dst, kProtoTcp, l4, fill ? l4 : 20 + opts);
  uint8_t* t = &out[at];
  put16(t, h.srcPort);
  put16(t + 2, h.dstPort);
  put32(t + 4, h.seq);
  put32(t + 8, h.ack);
  t[12] = uint8_t((20 + opts) / 4 << 4);
  t[13] = h.flags;
  put16(t + 14, h.window);
  uint8_t* o = t + 20;
  if (h.mss) {
    o[0] = 2;
    o[1] = 4;
    put16(o + 2, *h.mss);
    o += 4;
  }
  if (h.windowScale) {
    o[0] = 1;  // no-op padding
    o[1] = 3;
    o[2] = 3;
    o[3] = *h.windowScale;
    o += 4;
  }
  // Both SACK options go behind two no-op bytes, keeping what follows on a four-byte boundary.
  if (h.sackPermitted) {
    o[0] = 1;
    o[1] = 1;
    o[2] = 4;
    o[3] = 2;
    o += 4;
  }
  if (blocks) {
    o[0] = 1;
    o[1] = 1;
    o[2] = 5;
    o[3] = uint8_t(2 + 8 * blocks);
    o += 4;
    for (std::size_t b = 0; b < blocks; ++b) {
      put32(o, h.sack[b].first);
      put32(o + 4, h.sack[b].second);
      o += 8;
    }
  }
  // `o` now stands right behind the options. The payload has to be in place before the full
  // checksum below is taken over it.
  if (fill) (*fill)({o, payloadSize});
  if (partialChecksum) {
    // fold() complements its result, so complementing again gives the plain sum that the device
    // continues from.
    put16(t + 16, uint16_t(~fold(pseudoHeader(src, dst, kProtoTcp, l4))));
  } else {
    put16(t + 16, fold(sumWords({t, l4}, pseudoHeader(src, dst, kProtoTcp, l4))));
  }
  return out;
}

}  // namespace

std::optional<ParsedPacket> parsePacket(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  ParsedPacket out;
  std::span<const uint8_t> l4;
  if ((p[0] >> 4) == 4) {
    if (p.size() < 20) return std::nullopt;
    std::size_t ihl = std::size_t(p[0] & 15) * 4;
    std::size_t total = be16(&p[2]);
    // Bytes beyond the stated total are allowed and cut off below, but a total larger than the
    // input means a truncated packet.
    if (ihl < 20 || total < ihl || total > p.size()) return std::nullopt;
    if (fold(sumWords(p.first(ihl))) != 0) return std::nullopt;
    // The mask covers the more-fragments bit and the 13-bit offset; the don't-fragment bit
    // (0x4000) is left out, so it passes.
    if ((be16(&p[6]) & 0x3fff) != 0) return std::nullopt;  // a fragment
    out.protocol = p[9];
    asio::ip::address_v4::bytes_type s, d;
    std::memcpy(s.data(), &p[12], 4);
    std::memcpy(d.data(), &p[16], 4);
    out.src = asio::ip::address_v4(s);
    out.dst = asio::ip::address_v4(d);
    l4 = p.subspan(ihl, total - ihl);
  } else if ((p[0] >> 4) == 6) {
    if (p.size() < 40) return std::nullopt;
    std::size_t length = be16(&p[4]);
    if (40 + length > p.size()) return std::nullopt;
    out.protocol = p[6];  // extension headers are not followed
    asio::ip::address_v6::bytes_type s, d;
    std::memcpy(s.data(), &p[8], 16);
    std::memcpy(d.data(), &p[24], 16);
    out.src = asio::ip::address_v6(s);
    out.dst = asio::ip::address_v6(d);
    l4 = p.subspan(40, length);
  } else {
    return std::nullopt;
  }
  if (out.protocol == kProtoUdp) {
    // The UDP length must equal what the IP header leaves for it, not merely fit.
    if (l4.size() < 8 || be16(&l4[4]) != l4.size()) return std::nullopt;
    uint16_t sum = be16(&l4[6]);
    // Over IPv4 a zero field means the sender computed no checksum, so it is accepted unchecked;
    // over IPv6 the sum is verified regardless.
    if ((sum != 0 || out.src.is_v6()) &&
        fold(sumWords(l4, pseudoHeader(out.src, out.dst, kProtoUdp, l4.size()))) != 0)
      return std::nullopt;
    out.srcPort = be16(&l4[0]);
    out.dstPort = be16(&l4[2]);
    out.payload = l4.subspan(8);
    return out;
  }
  if (out.protocol != kProtoTcp || l4.size() < 20) return std::nullopt;
  std::size_t off = std::size_t(l4[12] >> 4) * 4;
  if (off < 20 || off > l4.size()) return std::nullopt;
  if (fold(sumWords(l4, pseudoHeader(out.src, out.dst, kProtoTcp, l4.size()))) != 0)
    return std::nullopt;
  auto& t = out.tcp;
  t.srcPort = out.srcPort = be16(&l4[0]);
  t.dstPort = out.dstPort = be16(&l4[2]);
  t.seq = be32(&l4[4]);
  t.ack = be32(&l4[8]);
  t.flags = l4[13];
  t.window = be16(&l4[14]);
  for (std::size_t i = 20; i < off;) {
    uint8_t kind = l4[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    // A length counts its own kind and length bytes, so below 2 it is malformed and could stall
    // the loop. Checking the end here lets the reads below rely on `len` bytes being present.
    if (i + 1 >= off || l4[i + 1] < 2 || i + l4[i + 1] > off) return std::nullopt;
    uint8_t len = l4[i + 1];
    // An option of unknown kind or unexpected length is stepped over without rejecting the packet.
    if (kind == 2 && len == 4) t.mss = be16(&l4[i + 2]);
    // 14 is the largest shift TCP permits; a bigger offer is treated as 14.
    if (kind == 3 && len == 3) t.windowScale = std::min<uint8_t>(l4[i + 2], 14);
    if (kind == 4 && len == 2) t.sackPermitted = true;
    // Two bytes of kind and length precede blocks of eight, so a length of 26 holds (26 - 2) / 8 =
    // 3 blocks.
    if (kind == 5 && len >= 10 && (len - 2) % 8 == 0) {
      t.sackBlocks = uint8_t(std::min<std::size_t>((len - 2) / 8, TcpHeader::kMaxSackBlocks));
      for (std::size_t b = 0; b < t.sackBlocks; ++b)
        t.sack[b] = {be32(&l4[i + 2 + 8 * b]), be32(&l4[i + 6 + 8 * b])};
    }
    i += len;
  }
  out.payload = l4.subspan(off);
  return out;
}

crypto::Bytes buildTcp(const asio::ip::address& src, const asio::ip::address& dst,
                       const TcpHeader& h, std::span<const uint8_t> payload) {
  // The lambda may capture by reference because it runs before this call returns.
  return buildTcp(src, dst, h, payload.size(), [&](std::span<uint8_t> to) {
    if (!payload.empty()) std::memcpy(to.data(), payload.data(), payload.size());
  });
}

crypto::Bytes buildTcp(const asio::ip::address& src, const asio::ip::address& dst,
                       const TcpHeader& h, std::size_t payloadSize,
                       const std::function<void(std::span<uint8_t>)>& fill, bool partialChecksum) {
  return buildTcpParts(src, dst, h, payloadSize, &fill, partialChecksum);
}

crypto::Bytes buildTcpHeaders(const asio::ip::address& src, const asio::ip::address& dst,
                              const TcpHeader& h, std::size_t payloadSize) {
  return buildTcpParts(src, dst, h, payloadSize, nullptr, true);
}

crypto::Bytes buildUdp(const asio::ip::address& src, uint16_t srcPort, const asio::ip::address& dst,
                       uint16_t dstPort, std::span<const uint8_t> payload) {
  std::size_t l4 = 8 + payload.size();
  crypto::Bytes out;
  std::size_t at = writeIp(out, src, dst, kProtoUdp, l4, l4);
  uint8_t* u = &out[at];
  put16(u, srcPort);
  put16(u + 2, dstPort);
  put16(u + 4, uint16_t(l4));
  if (!payload.empty()) std::memcpy(u + 8, payload.data(), payload.size());
  uint16_t sum = fold(sumWords({u, l4}, pseudoHeader(src, dst, kProtoUdp, l4)));
  // A computed zero would read as "no checksum". 0xffff is the same value in one's-complement
  // arithmetic, so the receiver's sum still comes out right.
  put16(u + 6, sum == 0 ? 0xffff : sum);
  return out;
}

}  // namespace engine::netstack
