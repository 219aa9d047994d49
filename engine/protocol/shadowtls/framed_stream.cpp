#include "engine/protocol/shadowtls/framed_stream.h"

#include <cstring>
#include <stdexcept>

namespace engine::protocol::shadowtls {

FramedStream::FramedStream(std::string name, adapter::StreamPtr inner,
                           std::array<uint8_t, 8> firstMac)
    : name_(std::move(name)), inner_(std::move(inner)), firstMac_(firstMac) {}

FramedStream::FramedStream(std::string name, adapter::StreamPtr inner, V3Session session)
    : name_(std::move(name)), inner_(std::move(inner)), v3_(std::move(session)) {}

adapter::Task<void> FramedStream::writeAll(boost::asio::const_buffer buf) {
  std::span<const uint8_t> data(static_cast<const uint8_t*>(buf.data()), buf.size());
  out_.clear();
  if (v3_) {
    appendRecords(out_, data, 4, [&](std::span<uint8_t> prefix, std::span<const uint8_t> body) {
      const auto mac = v3_->sealFrame(body);
      std::memcpy(prefix.data(), mac.data(), 4);
    });
  } else if (firstMac_) {
    const std::size_t first = std::min(data.size(), kMaxRecordBody - 8);
    appendRecords(out_, data.first(first), 8, [&](std::span<uint8_t> prefix, auto) {
      std::memcpy(prefix.data(), firstMac_->data(), 8);
    });
    firstMac_.reset();
    if (first < data.size()) appendRecords(out_, data.subspan(first), 0, [](auto, auto) {});
  } else {
    appendRecords(out_, data, 0, [](auto, auto) {});
  }
  co_await inner_->writeAll(boost::asio::buffer(out_));
}

adapter::Task<std::size_t> FramedStream::readSome(boost::asio::mutable_buffer buf) {
  while (pending_.empty()) {
    auto record = co_await records_.next();
    if (!record) co_return 0;
    const uint8_t type = (*record)[0];
    auto body = record->subspan(kHeader);
    if (type == kAlertRecord) {
      throw std::runtime_error(
          name_ +
          ": the server answered with a TLS alert: it did not take this client (a wrong password, "
          "or no ShadowTLS server of this version)");
    }
    if (type != kApplicationData) {
      throw std::runtime_error(name_ + ": the server sent a TLS record of type " +
                               std::to_string(type) + " after the handshake");
    }
    if (!v3_) {
      pending_ = body;
      continue;
    }
    switch (v3_->readFrame(body)) {
      case V3Session::Frame::kData:
        pending_ = body.subspan(4);
        break;
      case V3Session::Frame::kLeftover:
        break;
      case V3Session::Frame::kForged: {
        static const uint8_t kBadRecordMac[] = {kAlertRecord, 3, 3, 0, 2, 2, 20};
        try {
          co_await inner_->writeAll(boost::asio::buffer(kBadRecordMac));
        } catch (const std::exception&) {
        }
        inner_->close();
        throw std::runtime_error(
            name_ + ": a record from the server failed its check (altered on the way)");
      }
    }
  }
  const std::size_t n = std::min(pending_.size(), buf.size());
  std::memcpy(buf.data(), pending_.data(), n);
  pending_ = pending_.subspan(n);
  co_return n;
}

}  // namespace engine::protocol::shadowtls
