// How the engine's TCP sockets use asio's epoll reactor past its public interface (Boost 1.74),
// to save the reactor's epoll_ctl(2) calls on the hot path of a connection.
//
// asyncWaitDrained waits until a TCP socket is readable (or writable) again, right after a system
// call on it found it drained: a read, write or splice that returned EAGAIN (a short read does
// not say so: the end of the stream may wait behind its bytes). asio's async_wait re-arms the
// socket's epoll registration on every wait (one epoll_ctl(2) each); this wait keeps the
// registration asio made when the socket joined its event loop, which is edge-triggered: the
// next bytes, end of stream, error or free room raise a new edge, and the wait completes with it.
// Contract: only right after such a call, with nothing suspended in between (an edge taken by the
// event loop meanwhile would be missed), and only on a socket whose I/O context runs on one
// thread (canWaitDrained): another thread of that context could take the edge at any moment. It
// may complete without news (an edge harvested before the call): the caller tries again. It
// completes with the error asio's async_wait would give (operation_aborted when the socket is
// closed or cancelled meanwhile).
#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>

namespace engine::transport {

// Whether drained waits may be used on sockets of `ex`: its I/O context was made for one thread.
bool canWaitDrained(const boost::asio::any_io_executor& ex);

// Tells asio that the socket's descriptor was made by this process with close-on-exec and never
// duplicated. asio takes a descriptor it is handed for a possible duplicate and removes it from
// epoll before closing it; this one leaves epoll by itself when it is closed, as the descriptors
// asio opens itself do.
void markNotDuplicated(boost::asio::ip::tcp::socket& socket);

namespace socket_reactor_detail {

// Set while the wait is being queued: the reactor then tries the operation once at once (its
// speculative attempt), which must not complete it, since the caller just found the socket
// drained. Every later attempt comes from an edge of the socket's registration.
inline thread_local bool queueing = false;

template <typename Handler, typename IoExecutor>
class DrainedWaitOp : public boost::asio::detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(DrainedWaitOp);

  DrainedWaitOp(Handler& handler, const IoExecutor& ioEx)
      : reactor_op(boost::system::error_code(), &DrainedWaitOp::doPerform,
                   &DrainedWaitOp::doComplete),
        handler_(std::move(handler)),
        work_(handler_, ioEx) {}

  static status doPerform(reactor_op*) { return queueing ? not_done : done; }

  // As asio's own wait operation completes: the handler is moved out and the operation's memory
  // freed before the upcall, which runs only when the reactor still owns the operation.
  static void doComplete(void* owner, boost::asio::detail::operation* base,
                         const boost::system::error_code&, std::size_t) {
    auto* o = static_cast<DrainedWaitOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    boost::asio::detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    boost::asio::detail::binder1<Handler, boost::system::error_code> handler(o->handler_, o->ec_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      boost::asio::detail::fenced_block b(boost::asio::detail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  Handler handler_;
  boost::asio::detail::handler_work<Handler, IoExecutor> work_;
};

// The socket's reactor state, which asio keeps in a protected member of the socket.
struct SocketAccess : boost::asio::ip::tcp::socket {
  static auto& implementation(boost::asio::ip::tcp::socket& s) {
    return (s.*(&SocketAccess::impl_)).get_implementation();
  }
};

}  // namespace socket_reactor_detail

template <typename Token>
auto asyncWaitDrained(boost::asio::ip::tcp::socket& socket,
                      boost::asio::socket_base::wait_type what, Token&& token) {
  namespace asio = boost::asio;
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [&socket, what](auto handler) {
        using Handler = std::decay_t<decltype(handler)>;
        using Op = socket_reactor_detail::DrainedWaitOp<Handler, asio::any_io_executor>;
        auto& impl = socket_reactor_detail::SocketAccess::implementation(socket);
        auto& reactor = asio::use_service<asio::detail::reactor>(
            asio::query(socket.get_executor(), asio::execution::context));
        const bool continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
        typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
        p.p = new (p.v) Op(handler, socket.get_executor());
        const int type = what == asio::socket_base::wait_write ? asio::detail::reactor::write_op
                                                               : asio::detail::reactor::read_op;
        socket_reactor_detail::queueing = true;
        reactor.start_op(type, impl.socket_, impl.reactor_data_, p.p, continuation, true);
        socket_reactor_detail::queueing = false;
        p.v = p.p = nullptr;
      },
      token);
}

}  // namespace engine::transport
