// The system's trust store as the TLS clients share it: read once per process, by the first
// verifying client context without certificates of its own, or ahead of it.
#pragma once

namespace engine::transport {

// Reads the system's trust store unless it is read already. Reading the bundle takes tens of
// milliseconds, so a process may read it ahead of its first TLS client context, on a thread of its
// own. Thread-safe.
void preloadSystemTrustStore();

}  // namespace engine::transport
