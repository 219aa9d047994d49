// The process finder of Linux: the kernel's socket diagnostics (a netlink socket of the calling
// thread's network namespace) give the local socket's inode and owner uid, then /proc tells which
// process holds that inode among its descriptors, and that process's executable. Processes of
// other users stay unseen without privileges: their sockets still give the user. Thread-safe.
#pragma once

#include <string>

#include "engine/adapter/process_finder.h"

namespace engine::route {

class SocketProcessFinder final : public adapter::ProcessFinder {
 public:
  // `procRoot`: where the process tables are mounted.
  explicit SocketProcessFinder(std::string procRoot = "/proc") : procRoot_(std::move(procRoot)) {}
  std::optional<adapter::ProcessInfo> find(adapter::Network network,
                                           const adapter::Socksaddr& source) const override;

 private:
  std::string procRoot_;
};

}  // namespace engine::route
