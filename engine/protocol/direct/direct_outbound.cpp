/*
 * Forwards each TCP dial and packet-socket request unchanged to one dialer, built by the factory
 * from the entry's dialer options. Connection behaviour belongs to that dialer; the outbound adds
 * just a tag and a type.
 */
#include "engine/exec/coro_warnings.h"
#include "engine/protocol/direct/direct_outbound.h"

#include <stdexcept>

namespace engine::protocol::direct {

namespace {

class DirectOutbound final : public adapter::Outbound {
 public:
  DirectOutbound(std::string tag, adapter::DialerPtr dialer)
      : tag_(std::move(tag)), dialer_(std::move(dialer)) {}
  const std::string& tag() const override { return tag_; }
  const std::string& type() const override { return type_; }
  adapter::Task<adapter::StreamPtr> dialTcp(const adapter::Socksaddr& d,
                                            const adapter::Metadata& m) override {
    // Both arguments are references used inside a coroutine, so the caller must keep them alive
    // until the task finishes.
    co_return co_await dialer_->dialTcp(d, m);
  }
  adapter::Task<adapter::PacketConnPtr> listenPacket(const adapter::Socksaddr& d,
                                                     const adapter::Metadata& m) override {
    co_return co_await dialer_->listenPacket(d, m);
  }

 private:
  std::string tag_;
  std::string type_ = "direct";
  adapter::DialerPtr dialer_;
};

}  // namespace

std::shared_ptr<adapter::Outbound> makeOutbound(const option::Outbound& entry, BuildContext& ctx) {
  const auto* options = entry.as<option::DirectOutboundOptions>();
  // A null here means the entry's record is of a different type, so building stops before it is
  // dereferenced.
  if (options == nullptr)
    throw std::invalid_argument("direct: the entry holds another kind's options");
  // An entry with an empty tag answers to "direct".
  return std::make_shared<DirectOutbound>(entry.tag.empty() ? "direct" : entry.tag,
                                          ctx.makeDialer(options->dialer));
}

}  // namespace engine::protocol::direct
