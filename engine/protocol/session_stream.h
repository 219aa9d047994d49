// One logical stream of a session that carries several over one connection (multiplexing,
// anytls): its operations are the session's, applied to the stream's own state. The stream keeps
// its session alive and releases its state when closed or destroyed.
// `Session` has read(State&, buffer), write(State&, buffer), finish(State&) (the end of the
// stream's writes) and release(State&) noexcept; they run on `executor`, the session's.
#pragma once

#include <memory>

#include "engine/adapter/stream.h"

namespace engine::protocol {

template <class Session, class State>
class SessionStream final : public adapter::Stream {
 public:
  SessionStream(std::shared_ptr<Session> session, std::shared_ptr<State> state,
                boost::asio::any_io_executor executor)
      : session_(std::move(session)), state_(std::move(state)), executor_(std::move(executor)) {}
  ~SessionStream() override { close(); }
  boost::asio::any_io_executor executor() override { return executor_; }
  adapter::Task<std::size_t> readSome(boost::asio::mutable_buffer buf) override {
    return session_->read(*state_, buf);
  }
  adapter::Task<void> writeAll(boost::asio::const_buffer buf) override {
    return session_->write(*state_, buf);
  }
  adapter::Task<void> shutdownWrite() override {
    session_->finish(*state_);
    co_return;
  }
  void close() noexcept override { session_->release(*state_); }

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<State> state_;
  boost::asio::any_io_executor executor_;
};

}  // namespace engine::protocol
