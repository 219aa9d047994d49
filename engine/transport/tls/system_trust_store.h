// The system's trust store as the TLS clients share it: read once per process, by the first
// verifying client context without certificates of its own, or ahead of it.
#pragma once

namespace engine::transport {

// Starts reading the system's trust store on a thread of its own, once per process (later calls
// do nothing): reading the bundle takes tens of milliseconds, which the first TLS client context
// would otherwise wait. The process's exit waits for the read to end, since OpenSSL frees its
// tables at exit. Thread-safe.
void preloadSystemTrustStore();

}  // namespace engine::transport
