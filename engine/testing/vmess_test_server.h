// A small VMess server for tests where the Debian v2ray cannot serve (authenticated length, the
// packet encodings): it listens on loopback, takes the AEAD or the legacy request header of one
// user, answers, and relays the chunk stream to TCP or UDP destinations on loopback. What comes
// after the header is handed to a `Serve` function with a Stream of the chunk payloads, so the
// UDP encodings can sit on top (packet_session_server.h). Header-only; runs on the test's
// io_context.
#pragma once

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "engine/wire/stream_reader.h"
#include "engine/crypto/aead.h"
#include "engine/crypto/bytes.h"
#include "engine/crypto/hash.h"
#include "engine/protocol/vmess/vmess_kdf.h"
#include "engine/protocol/vmess/vmess_legacy.h"
#include "engine/transport/tcp/tcp_stream.h"

namespace engine::testkit {

namespace asio = boost::asio;

// The request a client sent, as the server parsed it.
struct VmessRequest {
  // Set when the auth id matched the time-based hash and not the AEAD form. It also decides
  // whether the response keys come from MD5 or from SHA-256.
  bool legacy = false;
  // Bits that the codec acts on: 0x04 masks the length field, 0x08 adds padding, 0x20 seals the
  // length under its own key.
  uint8_t options = 0;
  // In the codec 3 picks AES-128-GCM and 4 ChaCha20-Poly1305; other values leave the payload in
  // plain form.
  uint8_t security = 0;
  uint8_t command = 0;  // 1 TCP, 2 UDP, 3 mux
  // Keeps its default value for command 3, whose header carries no address.
  adapter::Socksaddr destination;
};

// The payloads of one VMess connection's chunks, read and written by the server. A read returns
// at most one chunk, so a UDP chunk arrives as one datagram.
class VmessServerStream final : public adapter::Stream {
 public:
  explicit VmessServerStream(asio::ip::tcp::socket socket)
      : inner_(std::make_unique<transport::TcpStream>(std::move(socket))) {}

  // The header and the chunks must both be read through this one reader: chunk bytes that arrive
  // together with the header stay buffered in it and would be missed by a read from raw().
  adapter::StreamReader& reader() { return reader_; }
  // Bypasses the chunk framing, which the response header needs because it goes out before the
  // first chunk.
  adapter::Stream& raw() { return *inner_; }

  // The chunk codec of both directions, from the request's body key and IV.
  void start(const VmessRequest& request, std::span<const uint8_t> key,
             std::span<const uint8_t> iv) {
    std::array<uint8_t, 16> rk, ri;
    if (request.legacy) {
      rk = crypto::md5(key);
      ri = crypto::md5(iv);
    } else {
      auto a = crypto::sha256(key), b = crypto::sha256(iv);
      std::copy(a.begin(), a.begin() + 16, rk.begin());
      std::copy(b.begin(), b.begin() + 16, ri.begin());
    }
    // The client seals with the key and IV it sent, so in_ takes them unchanged, while out_ takes
    // the hashed pair. Reading and writing dereference these optionals without a check, so start()
    // has to run before either.
    in_.emplace(request, key, iv);
    out_.emplace(request, rk, ri);
  }

  boost::asio::any_io_executor executor() override { return inner_->executor(); }
  // Serves what is left of the last chunk before it reads another. A 1500-byte chunk read into a
  // 1000-byte buffer comes back as 1000 and then 500 bytes, so a datagram stays whole only if the
  // caller's buffer can hold it.
  adapter::Task<std::size_t> readSome(boost::asio::mutable_buffer buf) override {
    if (leftover_.empty()) {
      // The end is remembered, so later reads return 0 again and do not look for another chunk.
      if (ended_) co_return 0;
      auto chunk = co_await readChunk();
      if (!chunk) {
        ended_ = true;
        co_return 0;
      }
      leftover_ = std::move(*chunk);
    }
    std::size_t n = std::min(buf.size(), leftover_.size());
    std::memcpy(buf.data(), leftover_.data(), n);
    leftover_.erase(0, n);
    co_return n;
  }
  // Seals everything into one buffer and sends it with a single write: 20000 bytes become chunks
  // of 8000, 8000 and 4000. An empty buffer produces no chunk, since an empty chunk would tell the
  // peer that the data has ended. A datagram has to fit in 8000 bytes to stay one chunk.
  adapter::Task<void> writeAll(boost::asio::const_buffer buf) override {
    const auto* p = static_cast<const uint8_t*>(buf.data());
    std::size_t left = buf.size();
    std::vector<uint8_t> wire;
    while (left > 0) {
      std::size_t n = std::min<std::size_t>(left, 8000);
      out_->seal(std::span(p, n), wire);
      p += n;
      left -= n;
    }
    co_await inner_->writeAll(boost::asio::buffer(wire));
  }
  adapter::Task<void> shutdownWrite() override {
    std::vector<uint8_t> wire;
    // An empty chunk is the end marker. The TCP connection stays open, so the other direction can
    // still be read.
    out_->seal({}, wire);
    co_await inner_->writeAll(boost::asio::buffer(wire));
  }
  void close() noexcept override { inner_->close(); }

 private:
  // One direction: the body cipher, the length cipher, the SHAKE128 stream for masks and padding.
  struct Codec {
    // Both spans must hold at least 16 bytes. The SHAKE128 stream is seeded from the IV, so the
    // two ends draw the same masks and padding lengths as long as they draw in the same order.
    Codec(const VmessRequest& r, std::span<const uint8_t> key, std::span<const uint8_t> iv)
        : shake(iv.first(16)) {
      std::copy(iv.begin(), iv.begin() + 16, this->iv.begin());
      masked = r.options & 0x04;
      // With security 5 the padding bit counts only for UDP (command 2); a TCP body then goes
      // unpadded even if the client set 0x08.
      padded = (r.options & 0x08) && (r.security != 5 || r.command == 2);
      auto make = [&](std::optional<crypto::Aead>& a, std::span<const uint8_t> k) {
        if (r.security == 3) a.emplace(crypto::AeadKind::kAes128Gcm, k.first(16));
        // ChaCha20-Poly1305 needs 32 key bytes, so the 16-byte key is stretched to its MD5
        // followed by the MD5 of that digest.
        if (r.security == 4) {
          auto x = crypto::md5(k.first(16));
          auto y = crypto::md5(x);
          crypto::Bytes kk(x.begin(), x.end());
          kk.insert(kk.end(), y.begin(), y.end());
          a.emplace(crypto::AeadKind::kChaCha20Poly1305, kk);
        }
      };
      make(aead, key);
      if (r.options & 0x20) {
        // Both ciphers build their nonces from the same IV with counters that start at 0, so the
        // length cipher needs this separate key. With a security other than 3 or 4 no cipher is
        // made here, and the length falls back to the two-byte form.
        make(lengthAead, protocol::vmess::kdf16(key.first(16), {crypto::asBytes("auth_len")}));
      }
    }
    // Puts the big-endian counter before IV bytes 2 to 11 and advances the counter for the next
    // chunk. Counter 258 gives 01 02 and then the ten IV bytes. Payload and length each have their
    // own counter.
    std::array<uint8_t, 12> nonce(uint16_t& counter) {
      std::array<uint8_t, 12> n;
      n[0] = uint8_t(counter >> 8);
      n[1] = uint8_t(counter);
      std::memcpy(n.data() + 2, iv.data() + 2, 10);
      ++counter;
      return n;
    }
    std::size_t tag() const { return aead ? crypto::Aead::kTagLen : 0; }
    // Yields 0 to 63. The stream is drawn from only when padding is on; an extra draw would put
    // all later masks out of step with the peer.
    std::size_t padding() { return padded ? shake.nextU16() % 64 : 0; }
    // Appends one chunk to `wire`: length field, sealed payload, padding. The padding length must
    // be drawn before the length mask, as readChunk() does in the same order.
    void seal(std::span<const uint8_t> payload, std::vector<uint8_t>& wire) {
      std::size_t pad = padding();
      std::size_t total = payload.size() + tag() + pad;
      if (lengthAead) {
        // The sealed length leaves out the payload tag, and the reader adds it back. A 100-byte
        // payload with 20 bytes of padding takes 100 + 16 + 20 = 136 bytes, and 120 is sent.
        uint16_t v = uint16_t(total - tag());
        uint8_t len[2] = {uint8_t(v >> 8), uint8_t(v)};
        std::size_t at = wire.size();
        wire.resize(at + 2 + crypto::Aead::kTagLen);
        lengthAead->seal(nonce(lengthCount), len, wire.data() + at);
      } else {
        // The two-byte form counts the tag as well. The total must fit 16 bits; the largest that
        // writeAll() causes is 8000 + 16 + 63 = 8079.
        uint16_t v = uint16_t(total) ^ (masked ? shake.nextU16() : 0);
        wire.push_back(uint8_t(v >> 8));
        wire.push_back(uint8_t(v));
      }
      std::size_t at = wire.size();
      wire.resize(at + payload.size() + tag());
      // An empty payload is sealed too, so with a cipher the end marker still carries a 16-byte
      // tag and uses up a nonce.
      if (aead) {
        aead->seal(nonce(count), payload, wire.data() + at);
      } else if (!payload.empty()) {
        std::memcpy(wire.data() + at, payload.data(), payload.size());
      }
      // The content is only filler: readChunk() drops padding by its length without looking at the
      // bytes.
      for (std::size_t i = 0; i < pad; ++i) wire.push_back(uint8_t(i * 37));
    }
    std::optional<crypto::Aead> aead, lengthAead;
    crypto::Shake128Stream shake;
    std::array<uint8_t, 16> iv{};
    uint16_t count = 0, lengthCount = 0;
    bool masked = false, padded = false;
  };

  // The next chunk's payload; nullopt at the end marker or the end of the stream.
  adapter::Task<std::optional<std::string>> readChunk() {
    Codec& c = *in_;
    // Drawn before the mask further down, in the same order as seal(). Swapping the two draws
    // would give a wrong size for each masked and padded chunk.
    std::size_t pad = c.padding();
    std::size_t size;
    if (c.lengthAead) {
      if (!co_await reader_.fill(2 + crypto::Aead::kTagLen, true)) co_return std::nullopt;
      uint8_t len[2];
      if (!c.lengthAead->open(c.nonce(c.lengthCount),
                              std::span(reader_.data(), 2 + crypto::Aead::kTagLen), len)) {
        throw std::runtime_error("test vmess server: chunk length did not authenticate");
      }
      reader_.consume(2 + crypto::Aead::kTagLen);
      // Adds back the payload tag that the sealed length omits: 120 on the wire means 136 bytes to
      // read.
      size = (std::size_t(len[0]) << 8 | len[1]) + c.tag();
    } else {
      if (!co_await reader_.fill(2, true)) co_return std::nullopt;
      size =
          uint16_t(reader_.data()[0] << 8 | reader_.data()[1]) ^ (c.masked ? c.shake.nextU16() : 0);
      reader_.consume(2);
    }
    co_await reader_.fill(size);
    // Without this check the unsigned subtractions below would wrap: a size of 10 with 20 bytes of
    // padding would become a huge length.
    if (size < pad + c.tag()) throw std::runtime_error("test vmess server: short chunk");
    std::size_t sealed = size - pad;
    uint8_t* p = reader_.data();
    // Decrypts in place, over the ciphertext in the reader's buffer, so the payload has to be
    // copied out before the bytes are consumed.
    if (c.aead && !c.aead->open(c.nonce(c.count), std::span(p, sealed), p)) {
      throw std::runtime_error("test vmess server: chunk did not authenticate");
    }
    std::string payload(reinterpret_cast<char*>(p), sealed - c.tag());
    reader_.consume(size);
    // No payload means the end marker. It is tested after the consume, so the marker does not stay
    // in the reader.
    if (sealed == c.tag()) co_return std::nullopt;
    co_return payload;
  }

  std::unique_ptr<transport::TcpStream> inner_;
  // Bound to *inner_ by this initializer, so inner_ must stay declared above it.
  adapter::StreamReader reader_{*inner_, 70000};
  std::optional<Codec> in_, out_;
  std::string leftover_;
  bool ended_ = false;
};

// Accepts connections on loopback and sorts them by their first 16 bytes into AEAD, legacy or
// refused. Both header forms then share one parser, and the counters let a test see which form the
// client used. Running connections use the user id, the keys and the Serve function through
// `this`, so the server must outlive them.
class VmessTestServer {
 public:
  // What runs after the response header: the request and its chunk stream.
  using Serve = std::function<asio::awaitable<void>(const VmessRequest&, VmessServerStream&)>;

  // Port 0 lets the system pick a free port, which port() reports. The acceptor is already
  // listening when the constructor returns, so a client may connect at once.
  VmessTestServer(asio::io_context& io, const std::string& uuid, Serve serve)
      : uuid_(crypto::parseUuid(uuid)),
        cmdKey_(protocol::vmess::cmdKey(uuid_)),
        serve_(std::move(serve)),
        acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, accept(), asio::detached);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Counts accepted auth ids, not completed requests: a connection whose header fails later is
  // still included, here and in aeadRequests().
  int legacyRequests() const { return legacy_; }
  int aeadRequests() const { return aead_; }
  // Counts only auth ids that matched neither form; a later failure, such as a wrong checksum,
  // does not show here.
  int refused() const { return refused_; }
  // Stored before the checksum test, so it may come from a header that was then rejected.
  uint8_t lastOptions() const { return lastOptions_; }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      // Each connection gets its own coroutine, so a slow client does not hold up the next accept.
      asio::co_spawn(acceptor_.get_executor(), serveOne(std::move(socket)), asio::detached);
    }
  }

  static uint64_t now() {
    return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
  }

  // The AEAD auth id decrypts to a recent time and a matching CRC32.
  bool aeadAuth(const uint8_t* auth) const {
    // The decrypted block holds a big-endian time in bytes 0 to 7 and, in bytes 12 to 15, the
    // CRC32 of the first twelve bytes. A wrong user id gives a wrong key, and the CRC then almost
    // surely fails.
    uint8_t plain[16];
    crypto::aesDecryptBlock(
        protocol::vmess::kdf16(cmdKey_, {crypto::asBytes("AES Auth ID Encryption")}), auth, plain);
    uint64_t t = 0;
    for (int i = 0; i < 8; ++i) t = t << 8 | plain[i];
    uint32_t crc = 0;
    for (int i = 12; i < 16; ++i) crc = crc << 8 | plain[i];
    uint64_t n = now();
    // Written with additions because a difference of unsigned times would wrap when the client's
    // clock is ahead. At n = 1000, times 881 to 1119 pass while 880 and 1120 fail.
    return crc == crypto::crc32(std::span(plain, 12)) && t + 120 > n && t < n + 120;
  }

  std::optional<uint64_t> legacyAuth(const uint8_t* auth) const {
    // The hash cannot be turned back into a time, so each second from 120 before to 120 after now
    // is tried. The matching second is returned because the command's IV is derived from it.
    for (uint64_t t = now() - 120; t <= now() + 120; ++t) {
      auto h = protocol::vmess::legacy::authHash(uuid_, t);
      if (std::memcmp(h.data(), auth, 16) == 0) return t;
    }
    return std::nullopt;
  }

  asio::awaitable<void> serveOne(asio::ip::tcp::socket socket) {
    // Declared outside the try block so that the close at the end also covers failures.
    VmessServerStream stream(std::move(socket));
    try {
      auto& reader = stream.reader();
      co_await reader.fill(16);
      uint8_t auth[16];
      // Copied out because the AEAD branch still uses it, as key input and associated data, after
      // these bytes have left the reader.
      std::memcpy(auth, reader.data(), 16);
      reader.consume(16);
      std::vector<uint8_t> cmd;
      // Makes sure `cmd` holds at least k decrypted bytes. The AEAD header is complete from the
      // start, so its version only checks; the legacy header has no length in front, so its
      // version fetches and decrypts as parsing proceeds.
      std::function<asio::awaitable<void>(std::size_t)> need;
      std::unique_ptr<protocol::vmess::legacy::Aes128Cfb> cfb;
      VmessRequest request;
      if (aeadAuth(auth)) {
        ++aead_;
        // 18 bytes of sealed length (2 plus the tag), then the 8-byte nonce `cn`.
        co_await reader.fill(2 + 16 + 8);
        std::span<const uint8_t> aid(auth, 16), cn(reader.data() + 18, 8);
        crypto::Aead lenAead(
            crypto::AeadKind::kAes128Gcm,
            protocol::vmess::kdf16(cmdKey_,
                                   {crypto::asBytes("VMess Header AEAD Key_Length"), aid, cn}));
        auto lenNonce = protocol::vmess::kdf(
            cmdKey_, {crypto::asBytes("VMess Header AEAD Nonce_Length"), aid, cn});
        uint8_t len[2];
        // Passing the auth id as associated data ties the length to this very auth id; the header
        // below is tied the same way.
        if (!lenAead.open(std::span(lenNonce).first(12), std::span(reader.data(), 18), len, aid)) {
          throw std::runtime_error("header length did not authenticate");
        }
        crypto::Aead hdrAead(
            crypto::AeadKind::kAes128Gcm,
            protocol::vmess::kdf16(cmdKey_, {crypto::asBytes("VMess Header AEAD Key"), aid, cn}));
        // Must be derived before the consume below, as `cn` still points into the reader's buffer.
        auto hdrNonce =
            protocol::vmess::kdf(cmdKey_, {crypto::asBytes("VMess Header AEAD Nonce"), aid, cn});
        std::size_t n = std::size_t(len[0]) << 8 | len[1];
        std::vector<uint8_t> connNonce(cn.begin(), cn.end());
        reader.consume(26);
        co_await reader.fill(n + 16);
        cmd.resize(n);
        if (!hdrAead.open(std::span(hdrNonce).first(12), std::span(reader.data(), n + 16),
                          cmd.data(), aid)) {
          throw std::runtime_error("header did not authenticate");
        }
        reader.consume(n + 16);
        need = [&](std::size_t k) -> asio::awaitable<void> {
          if (cmd.size() < k) throw std::runtime_error("short command");
          co_return;
        };
      } else if (auto t = legacyAuth(auth)) {
        ++legacy_;
        request.legacy = true;
        cfb = std::make_unique<protocol::vmess::legacy::Aes128Cfb>(
            cmdKey_, protocol::vmess::legacy::commandIv(*t), false);
        need = [&](std::size_t k) -> asio::awaitable<void> {
          if (cmd.size() >= k) co_return;
          std::size_t more = k - cmd.size();
          co_await reader.fill(more);
          // The CFB state moves on with each byte, so only the newly added bytes may be decrypted,
          // once and in order.
          std::size_t at = cmd.size();
          cmd.insert(cmd.end(), reader.data(), reader.data() + more);
          reader.consume(more);
          cfb->apply(std::span(cmd).subspan(at));
        };
      } else {
        ++refused_;
        stream.close();
        co_return;
      }
      // Version, body IV and key, response auth, options, padding|security, reserved, command.
      co_await need(38);
      std::array<uint8_t, 16> iv, key;
      std::memcpy(iv.data(), cmd.data() + 1, 16);
      std::memcpy(key.data(), cmd.data() + 17, 16);
      uint8_t responseAuth = cmd[33];
      request.options = cmd[34];
      lastOptions_ = request.options;
      // The high four bits give 0 to 15 padding bytes before the checksum: 0xA3 means 10 bytes of
      // padding and security 3.
      std::size_t padding = cmd[35] >> 4;
      request.security = cmd[35] & 15;
      request.command = cmd[37];
      std::size_t pos = 38;
      if (request.command != 3) {
        co_await need(pos + 3);
        // The port comes before the address, high byte first: 01 BB is 443.
        uint16_t port = uint16_t(cmd[pos] << 8 | cmd[pos + 1]);
        uint8_t type = cmd[pos + 2];
        pos += 3;
        std::string host;
        if (type == 1) {
          co_await need(pos + 4);
          asio::ip::address_v4::bytes_type b;
          std::memcpy(b.data(), cmd.data() + pos, 4);
          host = asio::ip::address_v4(b).to_string();
          pos += 4;
        } else if (type == 3) {
          co_await need(pos + 16);
          asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), cmd.data() + pos, 16);
          host = asio::ip::address_v6(b).to_string();
          pos += 16;
        } else {
          // Types other than 1 and 3 are read as a domain: one length byte, then the name.
          co_await need(pos + 1);
          std::size_t n = cmd[pos];
          co_await need(pos + 1 + n);
          host.assign(reinterpret_cast<const char*>(cmd.data() + pos + 1), n);
          pos += 1 + n;
        }
        request.destination = adapter::Socksaddr::fromHostPort(host, port);
      }
      // Padding and checksum follow the address. With a 9-byte domain pos is 38 + 3 + 1 + 9 = 51;
      // 10 bytes of padding put the checksum at 61 to 64, so 65 bytes are needed.
      co_await need(pos + padding + 4);
      // Covers all bytes before the checksum, padding included. CFB has no tag, so for a legacy
      // header this is what catches damaged content.
      uint32_t f = crypto::fnv1a32(std::span(cmd.data(), pos + padding));
      uint32_t sent = uint32_t(cmd[pos + padding]) << 24 | uint32_t(cmd[pos + padding + 1]) << 16 |
                      uint32_t(cmd[pos + padding + 2]) << 8 | cmd[pos + padding + 3];
      if (f != sent) throw std::runtime_error("command checksum differs");

      // The response header: response auth, options, no command.
      uint8_t header[4] = {responseAuth, 0, 0, 0};
      std::vector<uint8_t> wire;
      if (request.legacy) {
        protocol::vmess::legacy::Aes128Cfb(crypto::md5(key), crypto::md5(iv), true).apply(header);
        wire.assign(header, header + 4);
      } else {
        auto a = crypto::sha256(key), b = crypto::sha256(iv);
        std::span<const uint8_t> rk(a.data(), 16), ri(b.data(), 16);
        crypto::Aead lenAead(
            crypto::AeadKind::kAes128Gcm,
            protocol::vmess::kdf16(rk, {crypto::asBytes("AEAD Resp Header Len Key")}));
        auto lenNonce = protocol::vmess::kdf(ri, {crypto::asBytes("AEAD Resp Header Len IV")});
        uint8_t len[2] = {0, 4};
        // Sealed length (2 + 16), then the sealed four-byte header (4 + 16).
        wire.resize(18 + 4 + 16);
        lenAead.seal(std::span(lenNonce).first(12), len, wire.data());
        crypto::Aead hdrAead(crypto::AeadKind::kAes128Gcm,
                             protocol::vmess::kdf16(rk, {crypto::asBytes("AEAD Resp Header Key")}));
        auto hdrNonce = protocol::vmess::kdf(ri, {crypto::asBytes("AEAD Resp Header IV")});
        hdrAead.seal(std::span(hdrNonce).first(12), header, wire.data() + 18);
      }
      // Must go out before serve_ runs, since the client expects this header ahead of the first
      // chunk.
      co_await stream.raw().writeAll(asio::buffer(wire));
      stream.start(request, key, iv);
      co_await serve_(request, stream);
    } catch (const std::exception&) {
    }
    // Reached after a normal return and after a caught exception alike, so a Serve function need
    // not close the stream.
    stream.close();
  }

  crypto::Bytes uuid_;
  // Computed from uuid_ in the constructor, so it must stay declared after it.
  std::array<uint8_t, 16> cmdKey_;
  Serve serve_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<int> legacy_{0}, aead_{0}, refused_{0};
  std::atomic<uint8_t> lastOptions_{0};
};

}  // namespace engine::testkit
