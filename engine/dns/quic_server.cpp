#include "engine/exec/coro_warnings.h"

#include "engine/dns/quic_server.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <utility>

#include "engine/dns/channel.h"
#include "engine/dns/transport_support.h"
#include "engine/transport/http3/h3_client.h"

namespace engine::dns {

namespace asio = boost::asio;
using adapter::Task;

namespace {

Task<adapter::Socksaddr> serverAddress(const RemoteServer& s) {
  adapter::Socksaddr a = s.address;
  if (a.hasAddr()) co_return a;
  if (s.resolve) {
    auto addrs = co_await s.resolve(a.domain);
    if (addrs.empty()) throw std::runtime_error("the server's name has no address");
    a.addr = addrs.front();
    co_return a;
  }
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  auto results =
      co_await resolver.async_resolve(a.domain, std::to_string(a.port), asio::use_awaitable);
  a.addr = results.begin()->endpoint().address();
  co_return a;
}

// Ends `link` (with HTTP/3's own code when it runs HTTP/3); from any thread.
void closeLink(const QuicServerConnection::Link& link) {
  if (link.h3) {
    link.h3->close();
  } else if (link.quic) {
    link.quic->close();
  }
}

}  // namespace

QuicServerConnection::QuicServerConnection(const RemoteServer& server, TlsConfigPtr tls,
                                           std::string alpn)
    : s_(server), tls_(std::move(tls)), alpn_(std::move(alpn)) {}

asio::strand<asio::any_io_executor> QuicServerConnection::strand(const asio::any_io_executor& ex) {
  std::lock_guard lock(mu_);
  if (closed_) throw serverError(s_, "closed");
  if (!strand_) strand_.emplace(asio::make_strand(ex));
  return *strand_;
}

Task<QuicServerConnection::Link> QuicServerConnection::get(
    std::chrono::steady_clock::time_point until) {
  for (;;) {
    std::shared_ptr<PendingDial> dial;
    {
      std::unique_lock lock(mu_);
      if (closed_) throw serverError(s_, "closed");
      if (live_.quic && !live_.quic->failed()) co_return live_;
      if (auto d = dialing_.lock()) {
        if (!co_await parkOnDial(lock, *d, until)) throw serverError(s_, "timed out");
        std::lock_guard again(mu_);
        if (closed_) throw serverError(s_, "closed");
        if (!d->error.empty()) throw std::runtime_error(d->error);
        continue;
      }
      dial = std::make_shared<PendingDial>();
      dialing_ = dial;
    }
    Link made;
    std::string failure;
    try {
      made = co_await open();
    } catch (...) {
      failure = currentServerError(s_, false).what();
    }
    Link old;
    {
      std::lock_guard lock(mu_);
      if (dialing_.lock() == dial) dialing_.reset();
      opening_.reset();
      // Closed meanwhile: whatever the dial made of it, the close is what ended it.
      if (closed_) failure = serverError(s_, "closed").what();
      dial->done = true;
      dial->error = failure;
      wakeLocked(*dial);
      if (failure.empty()) old = std::exchange(live_, made);
    }
    closeLink(old);
    if (!failure.empty()) {
      closeLink(made);
      throw std::runtime_error(failure);
    }
    co_return made;
  }
}

Task<QuicServerConnection::Link> QuicServerConnection::open() {
  adapter::Socksaddr server = co_await serverAddress(s_);
  adapter::Metadata md;
  md.network = adapter::Network::kUdp;
  md.destination = server;
  auto socket = co_await s_.dialer->listenPacket(server, md);
  transport::QuicSettings qs;
  qs.tls = tls_;
  qs.fallbackServerName = hostText(s_);
  qs.defaultAlpn = {alpn_};
  qs.handshakeTimeout = s_.timeout;
  Link link;
  link.quic = transport::QuicConnection::open(std::move(socket), server, std::move(qs),
                                              co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      link.quic->close();
      throw std::runtime_error("closed");
    }
    opening_ = link.quic;
  }
  try {
    co_await link.quic->handshake();
    if (alpn_ == "h3") link.h3 = co_await transport::H3Client::start(link.quic);
  } catch (...) {
    link.quic->close();
    throw;
  }
  co_return link;
}

void QuicServerConnection::close() noexcept {
  Link live;
  std::shared_ptr<transport::QuicConnection> opening;
  std::optional<asio::strand<asio::any_io_executor>> strand;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // The queries waiting for the dial go now: the dial may never end (its own look-ups can wait
    // for it), and they would fail on the closed connection anyway.
    if (auto d = dialing_.lock()) wakeLocked(*d);
    live = std::exchange(live_, {});
    opening = opening_.lock();
    strand = std::exchange(strand_, std::nullopt);
  }
  closeLink(live);
  if (opening) opening->close();
  // The last hold on the connections ends on their own context, which the strand belongs to.
  if (strand && (live.quic || opening)) {
    try {
      asio::post(*strand, [gone = std::move(live), going = std::move(opening)] {});
    } catch (...) {
    }
  }
}

}  // namespace engine::dns
