// Known answers for the legacy VMess header's pieces, computed independently with the openssl
// command-line tool (HMAC-MD5 over the big-endian timestamp, MD5 of the timestamp four times, and
// AES-128-CFB of a command under the user's command key).
#include "engine/protocol/vmess/vmess_legacy.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/crypto/bytes.h"
#include "engine/protocol/vmess/vmess_kdf.h"

namespace engine::protocol::vmess::legacy {
namespace {

const crypto::Bytes kUuid = crypto::parseUuid("3c9e71aa-5d2f-4e86-9b14-c07d2e5f8a33");
constexpr uint64_t kTimestamp = 1700000000;
constexpr std::string_view kCommand = "the legacy command, 37 bytes long!!!!";
constexpr std::string_view kSealedCommand =
    "675e324e83d6e228aebc45dea9b3556ec4798e5b15d96e8a6d68ff823552e3e6b09594d4c8";

TEST(VmessLegacyHeader, MatchesKnownAnswers) {
  EXPECT_EQ(crypto::toHex(authHash(kUuid, kTimestamp)), "f7190c072a573b11071c557907995949");
  EXPECT_EQ(crypto::toHex(commandIv(kTimestamp)), "7a29d7bdc972aaefb1f54e5205589e78");
  EXPECT_EQ(crypto::toHex(cmdKey(kUuid)), "80eda1cbc2d4a8d7201a3c797811d5cc");
  crypto::Bytes cmd(kCommand.begin(), kCommand.end());
  Aes128Cfb(cmdKey(kUuid), commandIv(kTimestamp), true).apply(cmd);
  EXPECT_EQ(crypto::toHex(cmd), kSealedCommand);
}

// The response header is decrypted in pieces (its fixed part, then its command): the stream
// carries on across calls, also in the middle of a block.
TEST(VmessLegacyHeader, CfbContinuesAcrossCalls) {
  crypto::Bytes cmd(kCommand.begin(), kCommand.end());
  Aes128Cfb(cmdKey(kUuid), commandIv(kTimestamp), true).apply(cmd);
  Aes128Cfb decrypt(cmdKey(kUuid), commandIv(kTimestamp), false);
  for (std::size_t at : {std::size_t(0), std::size_t(4), std::size_t(21)}) {
    std::size_t end = at == 0 ? 4 : at == 4 ? 21 : cmd.size();
    decrypt.apply(std::span(cmd).subspan(at, end - at));
  }
  EXPECT_EQ(std::string(cmd.begin(), cmd.end()), kCommand);
}

}  // namespace
}  // namespace engine::protocol::vmess::legacy
