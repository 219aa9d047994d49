#include "engine/protocol/shadowsocks/obfs_tls_stream.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "engine/crypto/hash.h"

namespace engine::protocol::shadowsocks {

namespace {

using transport::tls13::kMaxPlaintext;

void put16(crypto::Bytes& out, std::size_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

void putRandom(crypto::Bytes& out, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + n);
  crypto::randomBytes(std::span(out.data() + at, n));
}

// The cipher suites and the fixed extensions of the TLS 1.2 hello the disguise imitates.
constexpr uint16_t kSuites[] = {0xc02c, 0xc030, 0x009f, 0xcca9, 0xcca8, 0xccaa, 0xc02b,
                                0xc02f, 0x009e, 0xc024, 0xc028, 0x006b, 0xc023, 0xc027,
                                0x0067, 0xc00a, 0xc014, 0x0039, 0xc009, 0xc013, 0x0033,
                                0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0x00ff};
constexpr uint8_t kOtherExtensions[] = {
    0x00, 0x0b, 0x00, 0x04, 0x03, 0x00, 0x01, 0x02,  // ec_point_formats
    0x00, 0x0a, 0x00, 0x0a, 0x00, 0x08, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18,  // groups
    0x00, 0x0d, 0x00, 0x20, 0x00, 0x1e, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03, 0x05, 0x01,
    0x05, 0x02, 0x05, 0x03, 0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x03, 0x01, 0x03, 0x02,
    0x03, 0x03, 0x02, 0x01, 0x02, 0x02, 0x02, 0x03,  // signature_algorithms
    0x00, 0x16, 0x00, 0x00,                          // encrypt_then_mac
    0x00, 0x17, 0x00, 0x00,                          // extended_master_secret
};

void putApplicationData(crypto::Bytes& out, std::span<const uint8_t> data) {
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), kMaxPlaintext);
    for (uint8_t b : {0x17, 0x03, 0x03}) out.push_back(b);
    put16(out, n);
    out.insert(out.end(), data.begin(), data.begin() + std::ptrdiff_t(n));
    data = data.subspan(n);
  }
}

}  // namespace

ObfsTlsStream::ObfsTlsStream(adapter::StreamPtr inner, std::string host)
    : inner_(std::move(inner)), host_(std::move(host)) {}

crypto::Bytes ObfsTlsStream::clientHello(std::span<const uint8_t> ticket, const std::string& host) {
  crypto::Bytes ext;
  put16(ext, 0x0023);  // session_ticket
  put16(ext, ticket.size());
  ext.insert(ext.end(), ticket.begin(), ticket.end());
  put16(ext, 0x0000);  // server_name
  put16(ext, host.size() + 5);
  put16(ext, host.size() + 3);
  ext.push_back(0);  // host_name
  put16(ext, host.size());
  ext.insert(ext.end(), host.begin(), host.end());
  ext.insert(ext.end(), std::begin(kOtherExtensions), std::end(kOtherExtensions));

  crypto::Bytes hello = {0x03, 0x03};
  const auto now = uint32_t(std::time(nullptr));
  for (int shift : {24, 16, 8, 0}) hello.push_back(uint8_t(now >> shift));
  putRandom(hello, 28);
  hello.push_back(32);
  putRandom(hello, 32);  // session id
  put16(hello, sizeof kSuites);
  for (uint16_t s : kSuites) put16(hello, s);
  hello.push_back(1);  // compression methods: null
  hello.push_back(0);
  put16(hello, ext.size());
  hello.insert(hello.end(), ext.begin(), ext.end());

  crypto::Bytes out = {0x16, 0x03, 0x01};
  put16(out, hello.size() + 4);
  out.push_back(0x01);  // ClientHello
  out.push_back(uint8_t(hello.size() >> 16));
  put16(out, hello.size() & 0xffff);
  out.insert(out.end(), hello.begin(), hello.end());
  return out;
}

adapter::Task<void> ObfsTlsStream::writeAll(boost::asio::const_buffer buf) {
  std::span<const uint8_t> data(static_cast<const uint8_t*>(buf.data()), buf.size());
  out_.clear();
  if (!helloSent_) {
    const std::size_t first = std::min(data.size(), kMaxTicket);
    out_ = clientHello(data.first(first), host_);
    data = data.subspan(first);
    helloSent_ = true;
  }
  putApplicationData(out_, data);
  co_await inner_->writeAll(boost::asio::buffer(out_));
}

adapter::Task<std::size_t> ObfsTlsStream::readSome(boost::asio::mutable_buffer buf) {
  using namespace transport::tls13;
  while (pending_.empty()) {
    auto record = co_await records_.read();
    if (!record) co_return 0;
    if (record->type == kAlert) throw std::runtime_error("obfs-local: the server sent a TLS alert");
    if (record->type == kChangeCipherSpec) {
      serverHandshakeRead_ = true;
    } else if (serverHandshakeRead_) {
      pending_ = record->body;  // the Finished stand-in, then application data
    } else if (record->type != kHandshake) {
      throw std::runtime_error("obfs-local: the server sent data before its handshake");
    }
  }
  const std::size_t n = std::min(pending_.size(), buf.size());
  std::memcpy(buf.data(), pending_.data(), n);
  pending_ = pending_.subspan(n);
  co_return n;
}

}  // namespace engine::protocol::shadowsocks
