// Certificate compression: the body of a CompressedCertificate message (zlib or brotli, the two
// algorithms the browser shapes offer) back to the Certificate message body it stands for.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/crypto/bytes.h"

namespace engine::transport::tls13 {

constexpr uint8_t kCompressedCertificateMsg = 25;

// Throws WireError for a malformed message, an algorithm not in `offered`, a result over
// 256 KiB or one whose length is not the announced one.
crypto::Bytes decompressCertificate(std::span<const uint8_t> body,
                                    const std::vector<uint16_t>& offered);

}  // namespace engine::transport::tls13
