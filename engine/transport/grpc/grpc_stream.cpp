/*
 * Carries a byte stream inside gRPC messages on an HTTP/2 stream. Writes are cut into chunks, each
 * framed as one message with a single data field; reads take messages apart, skip other fields and
 * pass on the data. The first read checks the response head, and the end of the stream checks the
 * final gRPC status. msgLeft_ and dataLeft_ keep the read position between calls, with dataLeft_
 * never above msgLeft_.
 */
#include "engine/transport/grpc/grpc_stream.h"

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <stdexcept>

#include "engine/transport/http2/h2_transport_stream.h"

namespace engine::transport {

namespace {

constexpr uint8_t kDataTag = 0x0A;  // field 1, wire type 2 (length-delimited)

// Throws a plain runtime_error, which the system_error handler in readSome() lets through
// unchanged.
[[noreturn]] void malformed(const std::string& what) {
  throw std::runtime_error("grpc: malformed message from the server: " + what);
}

// Returns the first exact match as a pointer into `fields`, valid only as long as that list;
// nullptr if there is none.
const std::string* field(const HeaderList& fields, const std::string& name) {
  for (const auto& [n, v] : fields) {
    if (n == name) return &v;
  }
  return nullptr;
}

// Seven bits per byte, lowest first, with the high bit set on all but the last: 300 becomes AC 02.
void appendVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(uint8_t(v) | 0x80);
    v >>= 7;
  }
  out.push_back(uint8_t(v));
}

}  // namespace

GrpcStream::GrpcStream(std::unique_ptr<H2Stream> inner) : inner_(std::move(inner)) {}

// A trailers-only answer (a refusal) carries grpc-status in the response head itself.
void GrpcStream::checkStatus() const {
  const H2Response& r = inner_->received();
  const std::string* status = field(r.trailers, "grpc-status");
  const std::string* message = field(r.trailers, "grpc-message");
  if (!status) {
    status = field(r.headers, "grpc-status");
    message = field(r.headers, "grpc-message");
  }
  // A missing status passes as success, so a stream that ends without grpc-status reads as a
  // normal end.
  if (status && *status != "0") {
    // The server chooses these strings, so both are cut to keep the error text short.
    std::string text = "grpc: the server ended the stream with status " + status->substr(0, 16);
    if (message && !message->empty()) text += ": " + message->substr(0, 200);
    throw std::runtime_error(text);
  }
}

adapter::Task<void> GrpcStream::checkResponse() {
  co_await inner_->response();
  const H2Response& r = inner_->received();
  if (r.status != 200) {
    throw std::runtime_error("grpc: the server answered status " + std::to_string(r.status));
  }
  // Comes before the content type test so that a refusal is reported with the server's own status
  // and message.
  checkStatus();
  const std::string* type = field(r.headers, "content-type");
  // A prefix match, so application/grpc+proto is accepted too.
  if (!type || type->rfind("application/grpc", 0) != 0) {
    throw std::runtime_error("grpc: the server's answer is not application/grpc");
  }
  // Set last: after a failed check the next read checks again.
  checked_ = true;
}

// One varint of the current message; it must end inside the message.
adapter::Task<uint64_t> GrpcStream::readVarint() {
  uint64_t v = 0;
  // Allows ten bytes, enough for 64 bits. Each byte is taken off msgLeft_, so a varint cannot run
  // into the next message. AC 02 gives 0x2C + (2 << 7) = 300.
  for (int shift = 0; shift < 64; shift += 7) {
    if (msgLeft_ == 0) malformed("truncated varint");
    co_await reader_.fill(1);
    uint8_t b = reader_.data()[0];
    reader_.consume(1);
    --msgLeft_;
    v |= uint64_t(b & 0x7F) << shift;
    if (!(b & 0x80)) co_return v;
  }
  malformed("varint too long");
}

// Parses fields of the current message until a data field starts (true) or the message ends
// (false). Fields other than data are skipped.
adapter::Task<bool> GrpcStream::nextField() {
  while (msgLeft_ > 0) {
    uint64_t tag = co_await readVarint();
    uint64_t skip = 0;
    switch (tag & 7) {
      case 0:
        co_await readVarint();
        break;
      case 1:
        skip = 8;
        break;
      case 5:
        skip = 4;
        break;
      case 2: {
        uint64_t len = co_await readVarint();
        // Tested before dataLeft_ is set, which keeps the data inside the message.
        if (len > msgLeft_) malformed("field longer than its message");
        // Compares the whole tag, so a length-delimited field with another number is skipped. An
        // empty data field also returns true, and readSome() then just carries on parsing.
        if (tag == kDataTag) {
          dataLeft_ = std::size_t(len);
          co_return true;
        }
        skip = len;
        break;
      }
      default:
        malformed("unknown wire type");
    }
    if (skip > msgLeft_) malformed("field longer than its message");
    // Drops the field in pieces as they arrive, so it need not fit into the reader's buffer at
    // once.
    while (skip > 0) {
      co_await reader_.fill(1);
      std::size_t n = std::min<std::size_t>(skip, reader_.available());
      reader_.consume(n);
      skip -= n;
      msgLeft_ -= n;
    }
  }
  co_return false;
}

adapter::Task<std::size_t> GrpcStream::readSome(boost::asio::mutable_buffer buf) {
  // Done on the first read and not in writeAll(), so sending does not wait for the server's
  // answer.
  if (!checked_) co_await checkResponse();
  try {
    for (;;) {
      if (dataLeft_ > 0) {
        std::size_t want = std::min(dataLeft_, buf.size());
        std::size_t n = 0;
        // Bytes already buffered come first, or data would be reordered. Once the buffer is empty,
        // data goes straight from the inner stream to the caller.
        if (reader_.available() > 0) {
          n = reader_.take(boost::asio::buffer(buf.data(), want));
        } else {
          n = co_await inner_->readSome(boost::asio::buffer(buf.data(), want));
          // An end here falls inside a data field, so it is raised as eof for the handler below to
          // reword.
          if (n == 0) throw boost::system::system_error(boost::asio::error::eof);
        }
        dataLeft_ -= n;
        msgLeft_ -= n;
        co_return n;
      }
      if (msgLeft_ > 0) {
        if (co_await nextField()) continue;
      }
      // The next message: flag and length.
      bool more = co_await reader_.fill(5, true);
      // Between two messages is the one place where the stream may end cleanly; the status then
      // decides between end and error.
      if (!more) {
        checkStatus();
        co_return 0;
      }
      const uint8_t* h = reader_.data();
      uint8_t compressed = h[0];
      std::size_t len = std::size_t(h[1]) << 24 | std::size_t(h[2]) << 16 | std::size_t(h[3]) << 8 |
                        std::size_t(h[4]);
      reader_.consume(5);
      if (compressed != 0) malformed("compressed messages are not supported");
      // Checked before msgLeft_ takes the length, so an oversized message is refused before its
      // body is read.
      if (len > kMaxMessage) {
        malformed("a message of " + std::to_string(len) + " bytes exceeds the limit of " +
                  std::to_string(kMaxMessage));
      }
      msgLeft_ = len;
    }
  } catch (const boost::system::system_error& e) {
    // Only eof means a cut-off message; other transport errors keep their own code.
    if (e.code() != boost::asio::error::eof) throw;
    throw std::runtime_error("grpc: the server ended the stream inside a message");
  }
}

adapter::Task<void> GrpcStream::writeAll(boost::asio::const_buffer buf) {
  const auto* p = static_cast<const uint8_t*>(buf.data());
  std::size_t left = buf.size();
  while (left > 0) {
    std::size_t n = std::min(left, kMaxWriteChunk);
    // Frame: flag 0, u32 length; message: tag, varint length, data.
    wbuf_.assign(5, 0);
    wbuf_.push_back(kDataTag);
    appendVarint(wbuf_, n);
    wbuf_.insert(wbuf_.end(), p, p + n);
    // The length is filled in last because the varint's size varies. 300 data bytes make 1 + 2 +
    // 300 = 303, written as 00 00 01 2F.
    std::size_t msg = wbuf_.size() - 5;
    for (int i = 0; i < 4; ++i) wbuf_[1 + i] = uint8_t(msg >> (24 - 8 * i));
    co_await inner_->writeAll(boost::asio::buffer(wbuf_));
    p += n;
    left -= n;
  }
}

// A service name of abc gives /abc/Tun. The check runs on the finished path, so it covers the
// configured name.
std::string grpcPath(const TransportSettings& settings) {
  std::string path = "/" + settings.serviceName + "/Tun";
  checkHeaderField("path", path);
  return path;
}

H2Request grpcRequest(const TransportSettings& settings, const std::string& defaultHost) {
  H2Request r;
  r.method = "POST";
  r.authority = defaultHost;
  r.path = grpcPath(settings);
  checkHeaderField("host", r.authority);
  r.headers = {{"content-type", "application/grpc"}, {"te", "trailers"}};
  return r;
}

adapter::Task<adapter::StreamPtr> grpcTransport(adapter::StreamPtr inner,
                                                const TransportSettings& settings,
                                                const std::string& defaultHost) {
  // Built before the connection is handed on, so a setting that fails its check throws before the
  // HTTP/2 stream is opened.
  H2Request request = grpcRequest(settings, defaultHost);
  auto stream =
      co_await openTransportStream(std::move(inner), std::move(request), keepAliveOf(settings));
  co_return std::make_unique<GrpcStream>(std::move(stream));
}

}  // namespace engine::transport
