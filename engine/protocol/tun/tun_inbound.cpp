#include "engine/exec/coro_warnings.h"
#include "engine/protocol/tun/tun_inbound.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/netstack/packet_io.h"
#include "engine/netstack/stack.h"
#include "engine/protocol/tun/auto_route.h"
#include "engine/protocol/tun/tun_device.h"

namespace engine::protocol::tun {

namespace asio = boost::asio;
using adapter::Task;

namespace {

// Packets read from the device per wake-up at most.
constexpr std::size_t kReadBurst = 64;

// The virtio-net header of a packet the stack built: checksum and segmentation offloads for TCP.
VirtioNetHeader deviceHeader(const netstack::OutputPacket& p) {
  VirtioNetHeader h;
  const auto& d = p.data;
  if (!p.partialChecksum || d.empty()) return h;
  const bool v4 = (d[0] >> 4) == 4;
  const std::size_t ipLen = v4 ? std::size_t(d[0] & 15) * 4 : 40;
  if (d.size() < ipLen + 20) return h;
  h.flags = VirtioNetHeader::kNeedsChecksum;
  h.checksumStart = uint16_t(ipLen);
  h.checksumOffset = 16;  // the TCP checksum field
  if (p.segmentSize) {
    h.gsoType = v4 ? VirtioNetHeader::kGsoTcp4 : VirtioNetHeader::kGsoTcp6;
    h.segmentSize = p.segmentSize;
    h.headerLength = uint16_t(ipLen + std::size_t(d[ipLen + 12] >> 4) * 4);
  }
  return h;
}

// Every prefix of the lists, each error naming the list's key.
std::vector<netstack::IpPrefix> prefixes(
    std::initializer_list<std::pair<const char*, const option::Listable<std::string>*>> lists) {
  std::vector<netstack::IpPrefix> out;
  for (const auto& [key, texts] : lists) {
    for (const auto& text : *texts) {
      try {
        out.push_back(netstack::IpPrefix::parse(text));
      } catch (const std::exception& x) {
        throw std::runtime_error(std::string(key) + ": " + x.what());
      }
    }
  }
  return out;
}

class TunInbound final : public adapter::Inbound, public std::enable_shared_from_this<TunInbound> {
 public:
  TunInbound(const std::string& tag, const option::TunInboundOptions& o, BuildContext& ctx)
      : tag_(tag), ctx_(ctx) {
    name_ = "inbound/tun[" + tag_ + "]";
    interfaceName_ = o.interfaceName;
    mtu_ = o.mtu ? o.mtu : 9000;
    addresses_ = prefixes({{"address", &o.address},
                           {"inet4_address", &o.inet4Address},
                           {"inet6_address", &o.inet6Address}});
    if (addresses_.empty()) throw std::runtime_error("address: at least one address is needed");
    if (!o.stack.empty() && o.stack != "system" && o.stack != "gvisor" && o.stack != "mixed")
      throw std::runtime_error("stack: unknown stack \"" + o.stack + "\"");
    autoRoute_ = o.autoRoute;
    route_.strict = o.strictRoute;
    route_.table = o.iproute2TableIndex ? o.iproute2TableIndex : kDefaultTable;
    route_.rulePriority = o.iproute2RuleIndex ? o.iproute2RuleIndex : kDefaultRulePriority;
    route_.include = prefixes({{"route_address", &o.routeAddress},
                               {"inet4_route_address", &o.inet4RouteAddress},
                               {"inet6_route_address", &o.inet6RouteAddress}});
    route_.exclude = prefixes({{"route_exclude_address", &o.routeExcludeAddress},
                               {"inet4_route_exclude_address", &o.inet4RouteExcludeAddress},
                               {"inet6_route_exclude_address", &o.inet6RouteExcludeAddress}});
    for (const auto& a : addresses_) (a.address.is_v6() ? route_.v6 : route_.v4) = true;
    endpointIndependentNat_ = o.endpointIndependentNat;
    sniff_ = o.listen.sniff;
    sniffOverride_ = o.listen.sniffOverrideDestination;
    sniffTimeout_ = std::chrono::duration_cast<std::chrono::milliseconds>(o.listen.sniffTimeout);
    resolveStrategy_ = o.listen.domainStrategy;
  }
  ~TunInbound() override { close(); }

  const std::string& tag() const override { return tag_; }
  const std::string& type() const override { return type_; }

  void setRoutingMark(uint32_t mark) { route_.mark = mark; }

  void start() override {
    try {
      device_ = std::make_unique<TunDevice>(interfaceName_, mtu_, addresses_);
      if (autoRoute_) {
        autoRoute_obj_ = std::make_unique<AutoRoute>(route_);
        autoRoute_obj_->install(device_->index());
      }
    } catch (const std::exception& x) {
      autoRoute_obj_.reset();
      device_.reset();
      throw std::runtime_error(name_ + ": " + x.what());
    }
    fd_ = device_->fd();
    std::weak_ptr<TunInbound> weak = weak_from_this();
    netstack::StackConfig cfg;
    cfg.mtu = mtu_;
    cfg.accepting = true;
    cfg.udpPerSource = endpointIndependentNat_;
    cfg.segmentOffload = true;
    netstack::StackHandlers h;
    h.outputBatch = [weak](std::span<netstack::OutputPacket> packets) {
      if (auto self = weak.lock()) self->write(packets);
    };
    h.onTcp = [weak](adapter::StreamPtr s, adapter::Socksaddr src, adapter::Socksaddr dst) {
      if (auto self = weak.lock()) self->acceptTcp(std::move(s), src, dst);
    };
    h.onUdp = [weak](adapter::PacketConnPtr c, adapter::Socksaddr src, adapter::Socksaddr dst) {
      if (auto self = weak.lock()) self->acceptUdp(std::move(c), src, dst);
    };
    stack_ = netstack::Stack::create(ctx_.executor, *ctx_.clock, cfg, std::move(h));
    reader_ = std::make_shared<asio::posix::stream_descriptor>(asio::make_strand(ctx_.executor),
                                                               ::dup(fd_));
    asio::co_spawn(reader_->get_executor(), readLoop(weak, reader_, mtu_ ? mtu_ : 65535),
                   asio::detached);
    ctx_.logger->info(name_ + ": started at " + device_->name());
  }

  void close() noexcept override {
    if (closed_.exchange(true)) return;
    if (reader_) {
      // The reader's descriptor keeps the device alive: close it on its strand and wait, so the
      // interface is gone when close() returns.
      auto done = std::make_shared<std::promise<void>>();
      auto closed = done->get_future();
      asio::post(reader_->get_executor(), [r = reader_, done] {
        boost::system::error_code ec;
        r->close(ec);
        done->set_value();
      });
      if (closed.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
        boost::system::error_code ec;
        reader_->close(ec);  // the I/O threads are gone
      }
    }
    if (stack_) stack_->close();
    autoRoute_obj_.reset();
    std::lock_guard lock(writeMu_);
    fd_ = -1;
    device_.reset();
  }

 private:
  // Each wake-up hands everything the device has waiting (up to a burst) to the stack at once.
  static Task<void> readLoop(std::weak_ptr<TunInbound> weak,
                             std::shared_ptr<asio::posix::stream_descriptor> reader, uint32_t mtu) {
    netstack::PacketBurst burst(kReadBurst, mtu + 64, sizeof(VirtioNetHeader));
    for (;;) {
      std::span<const std::span<const uint8_t>> packets;
      try {
        // The first packet through an asynchronous read, which (unlike a bare wait) misses no
        // wake-up of the edge-triggered reactor; then the others already waiting.
        auto slot = burst.firstSlot();
        std::size_t n = co_await reader->async_read_some(asio::buffer(slot.data(), slot.size()),
                                                         asio::use_awaitable);
        packets = burst.readAfter(n, reader->native_handle());
      } catch (const std::exception&) {
        co_return;
      }
      auto self = weak.lock();
      if (!self || self->closed_) co_return;
      if (auto stack = self->stack_; stack && !packets.empty()) stack->input(packets);
    }
  }

  void write(std::span<const netstack::OutputPacket> packets) {
    // Called by the stack with its lock held (the payloads lie in its buffers); close() waits
    // for a write under way.
    std::lock_guard lock(writeMu_);
    if (fd_ < 0) return;
    for (const auto& p : packets) {
      VirtioNetHeader h = deviceHeader(p);
      iovec iov[4] = {{&h, sizeof h}, {const_cast<uint8_t*>(p.data.data()), p.data.size()}};
      int parts = 2;
      for (auto piece : p.payload)
        if (!piece.empty()) iov[parts++] = {const_cast<uint8_t*>(piece.data()), piece.size()};
      // A full device queue drops the packet, as a network card would; TCP sends it again.
      (void)!::writev(fd_, iov, parts);
    }
  }

  adapter::Metadata metadata(const adapter::Socksaddr& src, const adapter::Socksaddr& dst) const {
    adapter::Metadata m;
    m.inbound = tag_;
    m.inboundType = type_;
    m.source = src;
    m.destination = dst;
    m.sniff = sniff_;
    m.sniffOverrideDestination = sniffOverride_;
    m.sniffTimeout = sniffTimeout_;
    m.resolveStrategy = resolveStrategy_;
    return m;
  }

  void acceptTcp(adapter::StreamPtr s, const adapter::Socksaddr& src,
                 const adapter::Socksaddr& dst) {
    if (closed_) return;
    auto m = metadata(src, dst);
    asio::co_spawn(ctx_.executor, ctx_.router->routeConnection(std::move(s), std::move(m)),
                   asio::detached);
  }

  void acceptUdp(adapter::PacketConnPtr c, const adapter::Socksaddr& src,
                 const adapter::Socksaddr& dst) {
    if (closed_) return;
    auto m = metadata(src, dst);
    m.network = adapter::Network::kUdp;
    asio::co_spawn(ctx_.executor, ctx_.router->routePacketConnection(std::move(c), std::move(m)),
                   asio::detached);
  }

  std::string tag_;
  std::string type_ = "tun";
  std::string name_;
  BuildContext& ctx_;
  std::string interfaceName_;
  uint32_t mtu_ = 9000;
  std::vector<netstack::IpPrefix> addresses_;
  bool autoRoute_ = false;
  RouteSettings route_;
  bool endpointIndependentNat_ = false;
  bool sniff_ = false, sniffOverride_ = false;
  std::chrono::milliseconds sniffTimeout_{0};
  option::DomainStrategy resolveStrategy_ = option::DomainStrategy::AsIs;
  std::atomic<bool> closed_{false};
  std::unique_ptr<TunDevice> device_;
  std::unique_ptr<AutoRoute> autoRoute_obj_;
  std::shared_ptr<netstack::Stack> stack_;
  std::shared_ptr<asio::posix::stream_descriptor> reader_;
  std::mutex writeMu_;
  int fd_ = -1;
};

}  // namespace

uint32_t outboundRoutingMark(const std::vector<option::Inbound>& inbounds,
                             const option::RouteOptions& route) {
  bool routes = std::ranges::any_of(inbounds, [](const option::Inbound& e) {
    const auto* tun = e.as<option::TunInboundOptions>();
    return tun && tun->autoRoute;
  });
  if (!routes) return 0;
  return route.defaultMark ? route.defaultMark : kDefaultRoutingMark;
}

std::shared_ptr<adapter::Inbound> makeInbound(const option::Inbound& entry, BuildContext& ctx) {
  const auto* o = entry.as<option::TunInboundOptions>();
  if (!o) throw std::invalid_argument("unexpected options record");
  auto in = std::make_shared<TunInbound>(entry.tag, *o, ctx);
  if (ctx.routingMark) in->setRoutingMark(ctx.routingMark);
  return in;
}

}  // namespace engine::protocol::tun
