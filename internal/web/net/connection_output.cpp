#include <poll.h>

#include <boost/asio/write.hpp>

#include "internal/task/wait.hpp"
#include "internal/web/http1/response_head.hpp"
#include "internal/web/net/connection.hpp"
#include "internal/web/net/loop.hpp"

// A connection's output: sending at once or asynchronously, sending from a
// waiting task, refusals, handing the socket over, and the lingering close.

namespace web::net {

namespace asio = boost::asio;
using boost::system::error_code;

Connection::Next Connection::Send(std::string_view out) {
  SetPhase(Phase::kWriting);
  while (!out.empty()) {
    error_code ec;
    std::size_t n = socket_.write_some(asio::buffer(out.data(), out.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) {
      Close();
      return Next::kStop;
    }
    out.remove_prefix(n);
  }
  if (out.empty()) return Next::kGoOn;

  pending_out_.assign(out);
  deadline_ = write_deadline_;
  if (deadline_ < Clock::now()) deadline_ = Clock::now() + loop_.Options().write_timeout;
  asio::async_write(
      socket_, asio::buffer(pending_out_),
      [self = shared_from_this()](const error_code& ec, std::size_t) { self->OnWritten(ec); });
  return Next::kLater;
}

void Connection::OnWritten(const error_code& ec) {
  if (phase_ == Phase::kClosed) return;
  if (ec) return Close();
  std::string().swap(pending_out_);
  if (close_after_write_) return LingerClose();
  ContinueReading();
  if (DrainedOut()) return LingerClose();
  Resume();
}

void Connection::ContinueReading() {
  if (parser_) {
    SetPhase(Phase::kReading);  // the rest of a request, by its own deadline
    deadline_ = read_deadline_;
  } else if (!pending_in_.empty()) {
    SetPhase(Phase::kReading);
    deadline_ = read_deadline_ = Clock::now() + loop_.Options().read_timeout;
  } else {
    SetPhase(Phase::kIdle);
    deadline_ = Clock::now() + loop_.Options().idle_timeout;
  }
}

bool Connection::SendWaiting(std::string_view out) {
  // Only a task can wait without holding up the loop.
  if (task::Task::Current() == nullptr) return false;
  while (!out.empty()) {
    error_code ec;
    std::size_t n = socket_.write_some(asio::buffer(out.data(), out.size()), ec);
    if (!ec) {
      out.remove_prefix(n);
      continue;
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) return false;
    if (task::WaitReady(socket_, POLLOUT, write_deadline_) <= 0) return false;
  }
  return true;
}

void Connection::Refuse(http1::Refusal why) {
  int status = http1::RefusalStatus(why);
  auto& refused = loop_.Figures().refused;
  for (std::size_t i = 0; i < kRefusalStatuses.size(); ++i) {
    if (kRefusalStatuses[i] == status) WorkerFigures::Add(refused[i], 1);
  }
  std::string& out = loop_.OutBuffer();
  http1::WriteRefusal(out, why, loop_.Date().Value());
  parser_.reset();
  ReleaseSlot();
  std::string().swap(pending_in_);
  close_after_write_ = true;
  if (Send(out) == Next::kGoOn) LingerClose();
}

// Closes gracefully after a response that ends the connection: the write
// side first, then whatever the client still sends is read and dropped for
// a moment, so the client sees the response rather than a reset.
void Connection::LingerClose() {
  if (phase_ == Phase::kClosed) return;
  error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  SetPhase(Phase::kLingering);
  deadline_ = Clock::now() + std::chrono::milliseconds(500);
  std::string().swap(pending_in_);
  Account(Holding(), true);
  DiscardInput();
}

void Connection::DiscardInput() {
  char* buffer = loop_.ReadBuffer();
  for (;;) {
    error_code ec;
    socket_.read_some(asio::buffer(buffer, Loop::kReadChunk), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return WaitReadable();
    if (ec) return Close();
  }
}

}  // namespace web::net
