// One libcurl transfer, run synchronously on a worker thread. The main loop can abort it at any
// moment through its `Control` (time-outs, cancellation); progress and the moment the connection
// is up are reported through callbacks invoked on the worker thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/http/http_error.h"

namespace tk::http::detail {

class Control {
 public:
  // The first abort wins; later ones are ignored.
  void abort(ErrorKind kind);
  std::optional<ErrorKind> aborted() const;

 private:
  friend struct TransferRun;
  std::atomic<int> kind_{-1};
  std::mutex mutex_;
  void* multi_ = nullptr;  // the running CURLM, woken by abort
};

struct Prepared {
  std::string method;
  std::string url;
  std::string body;
  std::vector<std::string> headerLines;
  ProxyRoute route;
  int maxRedirects = 5;
  std::optional<std::filesystem::path> downloadTo;
  std::optional<std::size_t> maxBodySize;
};

struct Outcome {
  bool ok = false;
  Response response;  // when ok, or when a status line was seen
  bool haveStatus = false;
  ErrorKind kind = ErrorKind::unknown;
  std::string message;
  std::optional<std::filesystem::path> tempFile;  // a download's complete body
  bool bodyTooLarge = false;  // the body went past Prepared::maxBodySize (then ok is false)
};

struct Events {
  std::function<void()> connected;
  std::function<void(std::int64_t up, std::int64_t down)> progress;
};

Outcome perform(const Prepared& request, Control& control, const Events& events);

// libcurl's global set-up, done once before the first transfer.
void initCurl();

}  // namespace tk::http::detail
