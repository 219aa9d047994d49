#include "toolkit/http/client.h"

#include <map>

#include "base/nesting_limit.h"
#include "base/text.h"
#include "toolkit/async/executor.h"
#include "toolkit/http/transfer.h"

namespace tk::http {
namespace {

bool isAbsolute(const std::string& url) {
  auto colon = url.find("://");
  return colon != std::string::npos && url.find('/') > colon;
}

bool isJsonType(const std::optional<std::string>& contentType) {
  if (!contentType) return false;
  std::string t = contentType->substr(0, contentType->find(';'));
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  t.erase(base::trimEnd(t, base::kAsciiBlanks).size());
  return t == "application/json" || (t.size() > 5 && t.ends_with("+json"));
}

HttpError cancelledError(const Request& r) {
  return HttpError(ErrorKind::cancelled, "request cancelled", r);
}

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Impl> {
  // Watches one attempt's progress on the main loop and aborts it when a phase stalls too long.
  // `stop` lets go of the clock for good: the attempt's transfer may still report progress after
  // the client (and the clock it was given) are gone. A clock that goes before the client did
  // (its owner let it go first) is let go of the same way: its lifetime is checked before each
  // use. A member type of Impl rather than of the
  // anonymous namespace, since Impl itself is named in the header.
  class Watchdog : public std::enable_shared_from_this<Watchdog> {
   public:
    Watchdog(Clock& clock, std::shared_ptr<detail::Control> control, const Request& r,
             std::size_t bodySize)
        : clock_(&clock),
          clockLifetime_(clock.lifetime()),
          control_(std::move(control)),
          connectT_(*r.connectTimeout),
          sendT_(*r.sendTimeout),
          receiveT_(*r.receiveTimeout),
          totalT_(*r.totalTimeout),
          bodySize_(bodySize) {}

    void start() {
      arm(connectT_, ErrorKind::connectionTimeout);
      if (totalT_.count() > 0 && haveClock()) {
        // Bytes that keep moving re-arm the other timers; this one runs out regardless.
        deadline_.start(*clock_, totalT_, [this, c = control_] {
          deadlineHit_ = true;
          c->abort(ErrorKind::receiveTimeout);
        });
      }
    }
    // Whether the total time-out stopped the attempt.
    bool deadlineHit() const { return deadlineHit_; }
    Duration totalTimeout() const { return totalT_; }

    void connected() {
      if (connected_ || !haveClock()) return;
      connected_ = true;
      if (bodySize_ > 0) {
        arm(sendT_, ErrorKind::sendTimeout);
      } else {
        beginReceive();
      }
    }

    void progress(std::int64_t up, std::int64_t down) {
      if (!connected_ || !haveClock()) return;
      if (!receiving_) {
        if (up != lastUp_) {
          lastUp_ = up;
          if (static_cast<std::size_t>(up) >= bodySize_) {
            beginReceive();
          } else {
            arm(sendT_, ErrorKind::sendTimeout);
          }
        }
        return;
      }
      if (down != lastDown_) {
        lastDown_ = down;
        arm(receiveT_, ErrorKind::receiveTimeout);
      }
    }

    void finish() {
      timer_.cancel();
      deadline_.cancel();
    }
    void stop() {
      finish();
      clock_ = nullptr;
    }

   private:
    bool haveClock() const { return clock_ && !clockLifetime_.expired(); }
    void beginReceive() {
      receiving_ = true;
      arm(receiveT_, ErrorKind::receiveTimeout);
    }
    void arm(Duration limit, ErrorKind kind) {
      if (limit.count() <= 0 || !haveClock()) {
        timer_.cancel();
        return;
      }
      timer_.start(*clock_, limit, [c = control_, kind] { c->abort(kind); });
    }

    Clock* clock_;  // null once stopped
    std::weak_ptr<const void> clockLifetime_;
    std::shared_ptr<detail::Control> control_;
    Duration connectT_, sendT_, receiveT_, totalT_;
    std::size_t bodySize_;
    bool connected_ = false;
    bool receiving_ = false;
    std::int64_t lastUp_ = 0, lastDown_ = 0;  // only bytes that really moved re-arm a timer
    Timer timer_;
    Timer deadline_;
    bool deadlineHit_ = false;
  };

  Impl(BaseOptions b, Clock& c, std::size_t workers)
      : base(std::move(b)), clock(c), executor(workers) {}

  BaseOptions base;
  Clock& clock;
  std::vector<std::shared_ptr<Interceptor>> interceptors;
  WorkerExecutor executor;
  // The attempts in flight and the pauses before retries, so that closing the client can end
  // them all and nothing touches the clock after the client is gone.
  std::map<std::shared_ptr<detail::Control>, std::shared_ptr<Watchdog>> active;
  std::map<Clock::TimerId, Promise<void>> pauses;
  bool closing = false;

  void close() {
    closing = true;
    for (auto& [control, watchdog] : active) {
      control->abort(ErrorKind::cancelled);
      watchdog->stop();
    }
    for (auto& [id, pause] : pauses) {
      clock.cancel(id);
      pause.fail(CancelledError());
    }
    pauses.clear();
  }

  // Base options filled into the request's unset fields.
  Request complete(Request r) const {
    if (!isAbsolute(r.url)) r.url = base.baseUrl + r.url;
    Headers merged = base.headers;
    merged.merge(r.headers);
    r.headers = std::move(merged);
    if (!r.connectTimeout) r.connectTimeout = base.connectTimeout;
    if (!r.sendTimeout) r.sendTimeout = base.sendTimeout;
    if (!r.receiveTimeout) r.receiveTimeout = base.receiveTimeout;
    if (!r.totalTimeout) r.totalTimeout = base.totalTimeout;
    if (!r.responseType) r.responseType = base.responseType;
    if (!r.validateStatus) r.validateStatus = base.validateStatus;
    return r;
  }

  ProxyRule routesFor(const Request& r) const {
    if (r.proxy && !r.proxy->empty()) return *r.proxy;
    if (base.proxy) {
      auto rule = base.proxy(r);
      if (!rule.empty()) return rule;
    }
    return {ProxyRoute::direct()};
  }

  Future<Response> attemptOnce(const Request& r, const ProxyRoute& route) {
    if (closing || r.cancel.isCancelled()) {
      return makeErrorFuture<Response>(std::make_exception_ptr(cancelledError(r)));
    }
    detail::Prepared prepared;
    prepared.method = r.method;
    prepared.url = r.url;
    prepared.body = r.body;
    prepared.route = route;
    prepared.maxRedirects = base.maxRedirects;
    prepared.downloadTo = r.downloadTo;
    prepared.maxBodySize = r.maxBodySize;
    for (const auto& [name, value] : r.headers.fields()) {
      // "Name;" is libcurl's spelling of a header with an empty value.
      prepared.headerLines.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
    prepared.headerLines.push_back("Expect:");  // no 100-continue round trip before a body

    auto control = std::make_shared<detail::Control>();
    auto watchdog = std::make_shared<Watchdog>(clock, control, r, r.body.size());
    watchdog->start();
    active.emplace(control, watchdog);
    r.cancel.onCancel([control] { control->abort(ErrorKind::cancelled); });

    std::weak_ptr<Watchdog> weak = watchdog;
    detail::Events events;
    events.connected = [weak] {
      tk::post([weak] {
        if (auto w = weak.lock()) w->connected();
      });
    };
    events.progress = [weak](std::int64_t up, std::int64_t down) {
      tk::post([weak, up, down] {
        if (auto w = weak.lock()) w->progress(up, down);
      });
    };
    auto self = shared_from_this();
    return executor
        .run([prepared = std::move(prepared), control, events] {
          return detail::perform(prepared, *control, events);
        })
        .then([self, r, control, watchdog](const detail::Outcome& out) {
          watchdog->finish();
          self->active.erase(control);
          if (!out.ok && watchdog->deadlineHit()) {
            if (out.tempFile) std::filesystem::remove(*out.tempFile);
            throw HttpError::deadlineExceeded(r, watchdog->totalTimeout());
          }
          return self->finish(r, out);
        });
  }

  Response finish(const Request& r, const detail::Outcome& out) {
    auto discard = [&] {
      if (out.tempFile) std::filesystem::remove(*out.tempFile);
    };
    if (!out.ok) {
      discard();
      std::optional<Response> partial;
      if (out.haveStatus && out.kind == ErrorKind::badResponse) partial = out.response;
      if (out.bodyTooLarge) {
        if (partial) partial->body.clear();
        throw HttpError::bodyTooLarge(r, partial, *r.maxBodySize);
      }
      throw HttpError(out.kind, out.message, r, partial);
    }
    Response resp = out.response;
    if (!r.validateStatus(resp.status)) {
      discard();
      throw HttpError(ErrorKind::badResponse,
                      "the server answered with status " + std::to_string(resp.status), r, resp);
    }
    if (out.tempFile) {
      std::error_code ec;
      std::filesystem::rename(*out.tempFile, *r.downloadTo, ec);
      if (ec) {
        discard();
        throw HttpError(ErrorKind::unknown,
                        "cannot store " + r.downloadTo->string() + ": " + ec.message(), r, resp);
      }
    } else if (*r.responseType == ResponseType::json &&
               isJsonType(resp.headers.get("Content-Type")) && !resp.body.empty()) {
      // The nesting limit is the one every reader of the repository applies: deeper bodies
      // would make later copies and dumps recurse past the stack.
      if (!base::jsonNestingWithin(resp.body)) {
        throw HttpError(ErrorKind::unknown,
                        "the response body is not usable JSON: " + base::nestingTooDeepMessage(), r,
                        resp, true);
      }
      auto parsed = nlohmann::json::parse(resp.body, nullptr, false);
      if (parsed.is_discarded()) {
        throw HttpError(ErrorKind::unknown, "the response body is not valid JSON", r, resp, true);
      }
      resp.json = std::move(parsed);
    }
    return resp;
  }

  // Tries the routes in order; only a failure to connect moves on to the next one.
  static Future<Response> attemptRoutes(std::shared_ptr<Impl> self, Request r) {
    const ProxyRule rule = self->routesFor(r);
    for (std::size_t i = 0;; ++i) {
      bool fallBack = false;
      try {
        co_return co_await self->attemptOnce(r, rule[i]);
      } catch (const HttpError& e) {
        fallBack =
            (e.kind() == ErrorKind::connectionError || e.kind() == ErrorKind::connectionTimeout) &&
            i + 1 < rule.size() && !r.cancel.isCancelled();
        if (!fallBack) throw;
      }
    }
  }

  Future<void> pause(Duration d, const CancelToken& cancel) {
    Promise<void> p;
    std::weak_ptr<Impl> weak = shared_from_this();
    // Timers fire on the main loop, never inside `schedule`, so the id is known by then.
    auto id = std::make_shared<Clock::TimerId>();
    *id = clock.schedule(d, [p, weak, id] {
      if (auto self = weak.lock()) self->pauses.erase(*id);
      p.setValue();
    });
    pauses.emplace(*id, p);
    // The token may outlive the client; only a client still open owns the timer.
    cancel.onCancel([p, weak, id] {
      tk::post([p, weak, id] {
        if (auto self = weak.lock(); self && self->pauses.erase(*id) > 0) self->clock.cancel(*id);
        p.fail(CancelledError());
      });
    });
    return p.future();
  }

  static Future<Response> withRetries(std::shared_ptr<Impl> self, Request r) {
    const RetryOptions retry = self->base.retry;
    for (int attempt = 0;; ++attempt) {
      std::optional<HttpError> failure;
      try {
        co_return co_await attemptRoutes(self, r);
      } catch (const HttpError& e) {
        failure = e;
      }
      if (attempt >= retry.retries || failure->kind() == ErrorKind::cancelled ||
          failure->isBodyTooLarge() || failure->isDeadlineExceeded() || r.cancel.isCancelled() ||
          self->closing || !retry.retryIf(*failure)) {
        throw *failure;
      }
      bool cancelled = false;
      try {
        co_await self->pause(retry.delayBefore(attempt + 1), r.cancel);
      } catch (const CancelledError&) {
        cancelled = true;
      }
      if (cancelled) throw cancelledError(r);
    }
  }

  static Future<Response> run(std::shared_ptr<Impl> self, Request r) {
    for (auto& i : std::vector(self->interceptors)) r = co_await i->onRequest(std::move(r));
    r = self->complete(std::move(r));
    std::optional<HttpError> failure;
    try {
      Response resp = co_await withRetries(self, r);
      for (auto& i : std::vector(self->interceptors))
        resp = co_await i->onResponse(std::move(resp));
      co_return resp;
    } catch (const HttpError& e) {
      failure = e;
    }
    // Each error interceptor may turn the failure into a response or into another failure.
    for (auto& i : std::vector(self->interceptors)) {
      std::optional<HttpError> next;
      try {
        co_return co_await i->onError(*failure);
      } catch (const HttpError& e) {
        next = e;
      }
      failure = std::move(next);
    }
    throw *failure;
  }
};

Client::Client(BaseOptions base, Clock& clock, std::size_t workers)
    : impl_(std::make_shared<Impl>(std::move(base), clock, workers)) {
  detail::initCurl();
}

Client::~Client() { impl_->close(); }

BaseOptions& Client::base() { return impl_->base; }

void Client::addInterceptor(std::shared_ptr<Interceptor> interceptor) {
  impl_->interceptors.push_back(std::move(interceptor));
}

Future<Response> Client::send(Request request) { return Impl::run(impl_, std::move(request)); }

Future<Response> Client::get(std::string url, Request options) {
  options.method = "GET";
  options.url = std::move(url);
  return send(std::move(options));
}

Future<Response> Client::post(std::string url, std::string body, Request options) {
  options.method = "POST";
  options.url = std::move(url);
  options.body = std::move(body);
  return send(std::move(options));
}

Future<Response> Client::del(std::string url, Request options) {
  options.method = "DELETE";
  options.url = std::move(url);
  return send(std::move(options));
}

Future<Response> Client::download(std::string url, std::filesystem::path target, Request options) {
  options.method = "GET";
  options.url = std::move(url);
  options.downloadTo = std::move(target);
  return send(std::move(options));
}

}  // namespace tk::http
