#include "engine/transport/tls13/cert_compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "engine/crypto/hash.h"
#include "engine/transport/tls13/wire.h"

namespace engine::transport::tls13 {
namespace {

// A CompressedCertificate body: algorithm, announced length, the compressed bytes.
crypto::Bytes compressedBody(uint16_t algorithm, const crypto::Bytes& plain, uint32_t announced) {
  crypto::Bytes packed(compressBound(uLong(plain.size())));
  uLongf len = uLongf(packed.size());
  compress(packed.data(), &len, plain.data(), uLong(plain.size()));
  packed.resize(len);
  crypto::Bytes body;
  putU16(body, algorithm);
  putU24(body, announced);
  putU24(body, uint32_t(packed.size()));
  putBytes(body, packed);
  return body;
}

TEST(CertCompression, InflatesWhatWasOfferedAndRefusesTheRest) {
  crypto::Bytes plain(3000);
  crypto::randomBytes(plain);
  const uint32_t size = uint32_t(plain.size());
  EXPECT_EQ(decompressCertificate(compressedBody(1, plain, size), {1}), plain);
  struct Case {
    const char* what;
    crypto::Bytes body;
    std::vector<uint16_t> offered;
  };
  const Case refused[] = {
      {"not offered", compressedBody(1, plain, size), {2}},
      {"wrong announced length", compressedBody(1, plain, size + 1), {1}},
      {"over the limit", compressedBody(1, plain, 300 * 1024), {1}},
      {"truncated", crypto::Bytes{0, 1, 0}, {1}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(decompressCertificate(c.body, c.offered), WireError);
  }
}

}  // namespace
}  // namespace engine::transport::tls13
