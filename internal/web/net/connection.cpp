#include "internal/web/net/connection.hpp"

#include <algorithm>
#include <cstring>

#include "internal/web/net/loop.hpp"

// A connection's life: its start, its phases and their deadlines, the
// server's drain as it applies to it, and its close.

namespace web::net {

namespace asio = boost::asio;
using boost::system::error_code;

Connection::Connection(Loop& loop, asio::ip::tcp::socket socket, std::string_view remote_addr)
    : loop_(loop), socket_(std::move(socket)) {
  remote_len_ = static_cast<unsigned char>(std::min(remote_addr.size(), sizeof remote_));
  std::memcpy(remote_, remote_addr.data(), remote_len_);
  loop_.Link(this);
  WorkerFigures::Add(loop_.Figures().idle, 1);
}

Connection::~Connection() {
  if (slot_) loop_.ReturnSlot(std::move(slot_));
  if (held_ > 0) loop_.Budget().Give(held_);
  if (phase_ != Phase::kClosed) {
    SetPhase(Phase::kClosed);
    loop_.Unlink(this);
  }
}

void Connection::SetPhase(Phase phase) {
  bool was_idle = phase_ == Phase::kIdle;
  if (was_idle != (phase == Phase::kIdle))
    WorkerFigures::Add(loop_.Figures().idle, was_idle ? -1 : 1);
  phase_ = phase;
}

void Connection::Start() {
  error_code ec;
  socket_.non_blocking(true, ec);
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  // The first request must arrive within the read timeout of the accept.
  deadline_ = read_deadline_ = Clock::now() + loop_.Options().read_timeout;
  WaitReadable();
}

void Connection::CloseIfExpired(Clock::time_point now) {
  if (phase_ == Phase::kHandling || now < deadline_) return;
  Close();
}

void Connection::OnDrain() {
  if (phase_ == Phase::kClosed || phase_ == Phase::kLingering) return;
  // A request already in the socket is read and answered, with the
  // connection closed after it; one that sent nothing is closed, as is one
  // kept alive.
  bool holds = MayKeepAlive(pending_in_);
  if (phase_ == Phase::kIdle && !holds) Close();
}

bool Connection::MayKeepAlive(std::string_view buffered) {
  if (!loop_.Draining()) return true;
  if (drain_horizon_ == kNoHorizon) {
    // Blank lines between requests are no request.
    buffered.remove_prefix(std::min(buffered.find_first_not_of("\r\n"), buffered.size()));
    error_code ec;
    std::size_t in_socket = socket_.available(ec);
    drain_horizon_ = consumed_ + buffered.size() + (ec ? 0 : in_socket);
  }
  return consumed_ < drain_horizon_;
}

bool Connection::DrainedOut() {
  return loop_.Draining() && !parser_ && !MayKeepAlive(pending_in_);
}

void Connection::Close() {
  if (phase_ == Phase::kClosed) return;
  SetPhase(Phase::kClosed);
  loop_.Unlink(this);
  parser_.reset();
  ReleaseSlot();
  std::string().swap(pending_in_);
  std::string().swap(pending_out_);
  Account(0, true);
  // Last, so that a client that sees the close finds the bytes given back.
  error_code ec;
  socket_.close(ec);
}

}  // namespace web::net
