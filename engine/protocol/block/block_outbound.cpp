#include "engine/exec/coro_warnings.h"
#include "engine/protocol/block/block_outbound.h"

#include <boost/asio/error.hpp>

namespace engine::protocol::block {

namespace {

class BlockOutbound final : public adapter::Outbound {
 public:
  explicit BlockOutbound(std::string tag) : tag_(std::move(tag)) {}
  const std::string& tag() const override { return tag_; }
  const std::string& type() const override { return type_; }
  adapter::Task<adapter::StreamPtr> dialTcp(const adapter::Socksaddr& d,
                                            const adapter::Metadata&) override {
    throw boost::system::system_error(boost::asio::error::connection_refused,
                                      "blocked " + d.toString());
    co_return nullptr;
  }
  adapter::Task<adapter::PacketConnPtr> listenPacket(const adapter::Socksaddr& d,
                                                     const adapter::Metadata&) override {
    throw boost::system::system_error(boost::asio::error::connection_refused,
                                      "blocked " + d.toString());
    co_return nullptr;
  }

 private:
  std::string tag_;
  std::string type_ = "block";
};

}  // namespace

std::shared_ptr<adapter::Outbound> makeOutbound(const option::Outbound& entry, BuildContext&) {
  return std::make_shared<BlockOutbound>(entry.tag.empty() ? "block" : entry.tag);
}

}  // namespace engine::protocol::block
