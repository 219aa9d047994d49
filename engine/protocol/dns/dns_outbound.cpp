/*
 * An outbound that carries nothing: both dial methods fail with an error naming the tag, so what
 * it offers is the tag and type by which it can be recognised. An entry with an empty tag answers
 * to "dns".
 */
#include "engine/exec/coro_warnings.h"
#include "engine/protocol/dns/dns_outbound.h"

#include <stdexcept>

namespace engine::protocol::dns {

namespace {

class DnsOutbound final : public adapter::Outbound {
 public:
  explicit DnsOutbound(std::string tag) : tag_(std::move(tag)) {}
  const std::string& tag() const override { return tag_; }
  const std::string& type() const override { return type_; }
  adapter::Task<adapter::StreamPtr> dialTcp(const adapter::Socksaddr&,
                                            const adapter::Metadata&) override {
    throw std::runtime_error("outbound/dns[" + tag_ + "] carries DNS queries only");
    // Unreachable, yet needed: co_return makes this function a coroutine, so the error travels
    // through the task to whoever awaits it.
    co_return nullptr;
  }
  adapter::Task<adapter::PacketConnPtr> listenPacket(const adapter::Socksaddr&,
                                                     const adapter::Metadata&) override {
    throw std::runtime_error("outbound/dns[" + tag_ + "] carries DNS queries only");
    co_return nullptr;
  }

 private:
  std::string tag_;
  std::string type_ = "dns";
};

}  // namespace

std::shared_ptr<adapter::Outbound> makeOutbound(const option::Outbound& entry, BuildContext&) {
  return std::make_shared<DnsOutbound>(entry.tag.empty() ? "dns" : entry.tag);
}

}  // namespace engine::protocol::dns
