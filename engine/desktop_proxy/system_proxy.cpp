#include "engine/desktop_proxy/system_proxy.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "engine/desktop_proxy/system_proxy_record.h"

namespace engine::protocol::mixed {

namespace {

bool processAlive(pid_t pid) {
  if (pid == ::getpid()) return true;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

void SystemProxy::enable(const std::string& host, uint16_t port) {
  if (enabled_) return;
  adapter::ProxySettings wanted = store_->pointingAt(host, port);
  saved_ = store_->read();
  if (saved_ == wanted) saved_ = store_->unset();
  saveSystemProxyRecord(recordPath_, SystemProxyRecord{::getpid(), store_->name(), saved_});
  enabled_ = true;
  try {
    store_->write(wanted);
  } catch (...) {
    restore();
    throw;
  }
}

void SystemProxy::restore() noexcept {
  if (!enabled_) return;
  enabled_ = false;
  try {
    store_->write(saved_);
    removeSystemProxyRecord(recordPath_);
  } catch (...) {
    // The record stays: the next start tries again.
  }
}

std::string recoverSystemProxy(
    const std::filesystem::path& recordPath,
    const std::function<adapter::ProxySettingsStorePtr(std::string_view)>& storeNamed) {
  try {
    auto record = loadSystemProxyRecord(recordPath);
    if (!record || processAlive(record->pid)) return {};
    auto store = storeNamed(record->store);
    if (!store) throw std::runtime_error("unknown settings store \"" + record->store + "\"");
    store->write(record->previous);
    removeSystemProxyRecord(recordPath);
    return "restored the system proxy settings an earlier run (process " +
           std::to_string(record->pid) + ") left switched";
  } catch (const std::exception& e) {
    return "restore system proxy settings left by an earlier run: " + std::string(e.what());
  }
}

}  // namespace engine::protocol::mixed
