// The "ssh" outbound: TCP connections go as direct-tcpip channels of one SSH session, made on the
// first connection and again on the next one after it ended; several channels share it (see
// ssh_session.h for its thread). UDP is not carried: SSH has no datagram channel.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "engine/adapter/outbound.h"
#include "engine/log/logger.h"
#include "engine/protocol/ssh/ssh_session.h"

namespace engine::protocol::ssh {

class SshOutbound final : public adapter::Outbound {
 public:
  SshOutbound(std::string tag, SshSettings settings, adapter::DialerPtr dialer,
              log::Logger* logger);
  ~SshOutbound() override;

  const std::string& tag() const override { return tag_; }
  const std::string& type() const override { return type_; }
  bool supportsUdp() const override { return false; }
  adapter::Task<adapter::StreamPtr> dialTcp(const adapter::Socksaddr& destination,
                                            const adapter::Metadata& metadata) override;
  // Always fails, naming the outbound.
  adapter::Task<adapter::PacketConnPtr> listenPacket(const adapter::Socksaddr& destination,
                                                     const adapter::Metadata& metadata) override;
  void close() noexcept override;

 private:
  // The live session, or a new one whose connection to the server is started on `ex`.
  std::shared_ptr<SshSession> session(const adapter::Metadata& metadata,
                                      const boost::asio::any_io_executor& ex);

  std::string tag_;
  std::string type_ = "ssh";
  SshSettings settings_;
  adapter::DialerPtr dialer_;
  log::Logger* logger_;
  std::mutex mu_;
  std::shared_ptr<SshSession> session_;  // under mu_
  bool closed_ = false;                  // under mu_
};

}  // namespace engine::protocol::ssh
