#include "engine/protocol/ssh/ssh_outbound.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <stdexcept>
#include <utility>

namespace engine::protocol::ssh {

namespace asio = boost::asio;

SshOutbound::SshOutbound(std::string tag, SshSettings settings, adapter::DialerPtr dialer,
                         log::Logger* logger)
    : tag_(std::move(tag)),
      settings_(std::move(settings)),
      dialer_(std::move(dialer)),
      logger_(logger) {
  if (!dialer_) throw std::invalid_argument("no dialer");
}

SshOutbound::~SshOutbound() { close(); }

std::shared_ptr<SshSession> SshOutbound::session(const adapter::Metadata& metadata,
                                                 const asio::any_io_executor& ex) {
  std::shared_ptr<SshSession> old, fresh;
  {
    std::lock_guard lock(mu_);
    if (closed_) throw std::runtime_error(settings_.name + ": the outbound was closed");
    if (session_ && session_->alive()) return session_;
    old = std::move(session_);
    session_ = fresh = std::make_shared<SshSession>(settings_, logger_);
  }
  // An ended session's thread has finished its work or is about to: joined here.
  if (old) old->stop();
  asio::co_spawn(
      ex,
      [fresh, dialer = dialer_, server = settings_.server, metadata,
       name = settings_.name]() -> adapter::Task<void> {
        adapter::StreamPtr stream;
        std::string failure;
        try {
          stream = co_await dialer->dialTcp(server, metadata);
        } catch (const std::exception& e) {
          failure = e.what();
        }
        if (stream) {
          fresh->attach(std::move(stream));
        } else {
          fresh->fail(name + ": cannot reach the server " + server.toString() + ": " + failure);
        }
      },
      asio::detached);
  return fresh;
}

adapter::Task<adapter::StreamPtr> SshOutbound::dialTcp(const adapter::Socksaddr& destination,
                                                       const adapter::Metadata& metadata) {
  auto ex = co_await asio::this_coro::executor;
  auto s = session(metadata, ex);
  co_return co_await s->openChannel(destination);
}

adapter::Task<adapter::PacketConnPtr> SshOutbound::listenPacket(const adapter::Socksaddr&,
                                                                const adapter::Metadata&) {
  throw std::runtime_error(settings_.name +
                           ": UDP is not carried (SSH forwards TCP connections only)");
  co_return nullptr;
}

void SshOutbound::close() noexcept {
  std::shared_ptr<SshSession> s;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    s = std::move(session_);
  }
  if (s) s->stop();
}

}  // namespace engine::protocol::ssh
