#include "internal/web/connection.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>

#include "internal/logs/line_writer.hpp"
#include "internal/task/wait.hpp"
#include "internal/web/http1/host.hpp"
#include "internal/web/http1/response.hpp"
#include "internal/web/http1/response_head.hpp"
#include "internal/web/http1/target.hpp"
#include "internal/web/worker.hpp"

namespace web {

namespace asio = boost::asio;
using boost::system::error_code;

Connection::Connection(Worker& worker, asio::ip::tcp::socket socket, std::string_view remote_addr)
    : worker_(worker), socket_(std::move(socket)) {
  remote_len_ = static_cast<unsigned char>(std::min(remote_addr.size(), sizeof remote_));
  std::memcpy(remote_, remote_addr.data(), remote_len_);
  worker_.Link(this);
  WorkerFigures::Add(worker_.Figures().idle, 1);
}

Connection::~Connection() {
  if (slot_) worker_.ReturnSlot(std::move(slot_));
  if (held_ > 0) worker_.Budget().Give(held_);
  if (phase_ != Phase::kClosed) {
    SetPhase(Phase::kClosed);
    worker_.Unlink(this);
  }
}

void Connection::SetPhase(Phase phase) {
  bool was_idle = phase_ == Phase::kIdle;
  if (was_idle != (phase == Phase::kIdle))
    WorkerFigures::Add(worker_.Figures().idle, was_idle ? -1 : 1);
  phase_ = phase;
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
  if (!worker_.Draining()) return true;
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
  return worker_.Draining() && !parser_ && !MayKeepAlive(pending_in_);
}

void Connection::CancelRequest() {
  if (request_ctx_ != nullptr) request_ctx_->Cancel();
}

// Armed only once a handler waits, so a request answered at once costs no
// system call for it.
void Connection::WatchDeparture() {
  watching_ = true;
  socket_.async_wait(
      asio::ip::tcp::socket::wait_read,
      [self = shared_from_this()](const error_code& ec) { self->OnReadableWhileHandling(ec); });
}

void Connection::OnReadableWhileHandling(const error_code& ec) {
  watching_ = false;
  if (ec || phase_ != Phase::kHandling || request_ctx_ == nullptr) return;
  char byte;
  ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return;  // more requests: read once this one is answered
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return WatchDeparture();
  // The end of the input with further requests buffered is a half-close
  // by a client that waits for their answers. The end right after this
  // request, or a reset, leaves nothing to answer: the client has gone.
  if (n == 0 && !pending_in_.empty()) return;
  request_ctx_->Cancel();
}

void Connection::Start() {
  error_code ec;
  socket_.non_blocking(true, ec);
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  // The first request must arrive within the read timeout of the accept.
  deadline_ = read_deadline_ = Clock::now() + worker_.Options().read_timeout;
  WaitReadable();
}

void Connection::Close() {
  if (phase_ == Phase::kClosed) return;
  SetPhase(Phase::kClosed);
  worker_.Unlink(this);
  error_code ec;
  socket_.close(ec);
  parser_.reset();
  ReleaseSlot();
  std::string().swap(pending_in_);
  std::string().swap(pending_out_);
  Account(0, true);
}

void Connection::CloseIfExpired(Clock::time_point now) {
  if (phase_ == Phase::kHandling || now < deadline_) return;
  Close();
}

// Waiting with a read into a small buffer of the connection's own, rather
// than for bare readiness, spares the reactor re-arming the descriptor with a
// system call for every request. A request that fills it is read on into the
// worker's scratch buffer.
void Connection::WaitReadable() {
  socket_.async_read_some(
      asio::buffer(inbox_, kInbox),
      [self = shared_from_this()](const error_code& ec, std::size_t n) { self->OnRead(ec, n); });
}

void Connection::OnRead(const error_code& ec, std::size_t n) {
  if (phase_ == Phase::kClosed) return;
  if (ec) return Close();
  if (phase_ == Phase::kLingering) return n == kInbox ? Drain() : WaitReadable();
  turn_requests_ = 0;
  char* buffer = worker_.ReadBuffer();
  std::memcpy(buffer, inbox_, n);
  bool ended = false;
  if (n == kInbox) {
    error_code more;
    std::size_t m = socket_.read_some(asio::buffer(buffer + n, Worker::kReadChunk - n), more);
    if (!more) {
      n += m;
    } else if (more == asio::error::eof) {
      // The client has finished sending: what it sent is still answered.
      ended = true;
    } else if (more != asio::error::would_block && more != asio::error::try_again) {
      return Close();
    }
  }
  if (!Consume(buffer, n)) return;
  if (ended) return Close();
  if (n == Worker::kReadChunk) return ReadLoop();
  WaitReadable();
}

void Connection::ReadLoop() {
  char* buffer = worker_.ReadBuffer();
  for (unsigned reads = 0;; ++reads) {
    if (reads == kTurnReads || turn_requests_ >= kTurnRequests) return Yield();
    error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(buffer, Worker::kReadChunk), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return WaitReadable();
    if (ec) return Close();
    if (!Consume(buffer, n)) return;
    if (n < Worker::kReadChunk) return WaitReadable();
  }
}

bool Connection::Consume(const char* data, std::size_t n) {
  if (phase_ == Phase::kIdle) {
    SetPhase(Phase::kReading);
    if (!first_request_) deadline_ = read_deadline_ = Clock::now() + worker_.Options().read_timeout;
  }
  if (pending_in_.empty()) return Hold(Feed(data, n));
  pending_in_.append(data, n);
  return Hold(Feed(pending_in_.data(), pending_in_.size()));
}

std::size_t Connection::Holding() const {
  std::size_t bytes = pending_in_.size();
  if (slot_) {
    std::size_t body = slot_->body.size();
    if (parser_ && parser_->is_header_done()) {
      if (auto length = parser_->content_length()) body = std::max<std::size_t>(body, *length);
    }
    bytes += slot_->store.size() + body;
  }
  return bytes;
}

bool Connection::Account(std::size_t holding, bool force) {
  if (holding == held_) return true;
  RequestBudget& budget = worker_.Budget();
  if (holding < held_) {
    budget.Give(held_ - holding);
  } else if (force) {
    budget.Force(holding - held_);
  } else if (!budget.Take(holding - held_, holding)) {
    return false;
  }
  held_ = holding;
  return true;
}

bool Connection::Hold(bool more) {
  std::size_t holding = Holding();
  if (holding == held_) return more;
  // A request handed to its handler was accepted: it keeps what it holds.
  bool reading = phase_ == Phase::kReading || phase_ == Phase::kIdle;
  if (Account(holding, !reading)) return more;
  RefuseOverBudget(holding);
  return false;
}

// Refused rather than left waiting: a client told at once can go elsewhere
// or retry, and the bytes are free for others now rather than at the read
// timeout.
void Connection::RefuseOverBudget(std::size_t holding) {
  if (parser_ && !parser_->is_header_done()) return Refuse(http1::Refusal::kHeaderTooLarge);
  if (!worker_.Budget().CouldFit(holding)) return Refuse(http1::Refusal::kBodyTooLarge);
  Refuse(http1::Refusal::kUnavailable);
}

void Connection::Yield() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Resume(); });
}

void Connection::Resume() {
  if (phase_ == Phase::kClosed || phase_ == Phase::kLingering) return;
  turn_requests_ = 0;
  bool more = true;
  // Parsed where it is: a head read in pieces is not copied at every turn.
  if (!pending_in_.empty()) more = Feed(pending_in_.data(), pending_in_.size());
  if (Hold(more)) ReadLoop();
}

void Connection::KeepUnparsed(const char* data, std::size_t size) {
  const char* base = pending_in_.data();
  if (data >= base && data <= base + pending_in_.size()) {
    pending_in_.erase(0, static_cast<std::size_t>(data - base));
  } else {
    pending_in_.assign(data, size);
  }
  if (pending_in_.empty()) {
    std::string().swap(pending_in_);
  } else if (pending_in_.capacity() > 64 * 1024 &&
             pending_in_.size() < pending_in_.capacity() / 4) {
    // A large header read in pieces does not keep its buffer while the
    // rest of the request is awaited.
    pending_in_.shrink_to_fit();
  }
}

void Connection::ReleaseSlot() {
  if (slot_) {
    slot_->Reset();
    worker_.ReturnSlot(std::move(slot_));
  }
}

bool Connection::Feed(const char* data, std::size_t size) {
  namespace http = boost::beast::http;
  for (;;) {
    if (!parser_) {
      // Empty lines before a request line are ignored, as HTTP/1.1 asks;
      // some clients send a stray CRLF after a request body.
      while (size > 0 && (*data == '\r' || *data == '\n')) {
        ++data;
        --size;
        ++consumed_;
      }
      if (size == 0) {
        KeepUnparsed(data, 0);
        if (DrainedOut()) {
          LingerClose();
          return false;
        }
        return true;
      }
      slot_ = worker_.TakeSlot();
      parser_.emplace(*slot_, worker_.Options().max_header_bytes, worker_.Options().max_body_bytes);
    }
    http1::RequestParser& parser = *parser_;
    error_code ec;
    std::size_t used = size > 0 ? parser.Put({data, size}, ec) : (ec = http::error::need_more, 0);
    data += used;
    size -= used;
    consumed_ += used;
    if (ec == http::error::need_more) {
      if (used > 0 && size > 0) continue;
      KeepUnparsed(data, size);
      return true;
    }
    if (ec) {
      Refuse(parser.refusal() != http1::Refusal::kNone ? parser.refusal() : http1::RefusalFor(ec));
      return false;
    }
    if (parser.is_header_done() && !parser.eager()) {
      // The header is in and checked: the write timeout starts now.
      write_deadline_ = Clock::now() + worker_.Options().write_timeout;
      parser.eager(true);
      // A body still to come is taken from the budget in full before any of
      // it is read (or a 100 Continue invites it).
      if (auto length = parser.content_length(); length && *length > size && !Hold(true)) {
        return false;
      }
      if (parser.expects_continue() && !parser.is_done() && size == 0 &&
          slot_->data.version_minor >= 1) {
        if (!Send(http1::ContinueResponse())) {
          // It goes out asynchronously (or the connection failed): the body
          // is read once it has.
          if (phase_ != Phase::kClosed) KeepUnparsed(data, 0);
          return false;
        }
        SetPhase(Phase::kReading);
        deadline_ = read_deadline_;
      }
    }
    if (!parser.is_done()) continue;

    bool sent_at_once = Serve(parser, {data, size});
    if (phase_ == Phase::kClosed || phase_ == Phase::kLingering) return false;
    if (!sent_at_once) {
      // The handler waits, or the rest of the response goes out
      // asynchronously: what follows this request waits for it.
      KeepUnparsed(data, size);
      if (phase_ == Phase::kHandling) unparsed_ = pending_in_;
      return false;
    }
    if (close_after_write_) {
      LingerClose();
      return false;
    }
    SetPhase(size > 0 ? Phase::kReading : Phase::kIdle);
    if (size == 0) {
      deadline_ = Clock::now() + worker_.Options().idle_timeout;
      KeepUnparsed(data, 0);
      ++turn_requests_;
      return true;
    }
    deadline_ = read_deadline_ = Clock::now() + worker_.Options().read_timeout;
    if (++turn_requests_ >= kTurnRequests) {
      KeepUnparsed(data, size);
      Yield();
      return false;
    }
  }
}

bool Connection::Serve(http1::RequestParser& parser, std::string_view leftover) {
  SetPhase(Phase::kHandling);
  first_request_ = false;
  RequestData& data = slot_->data;
  data.route = nullptr;
  unparsed_ = leftover;
  keep_alive_ = parser.keep_alive() && !parser.must_close() && MayKeepAlive(leftover);

  auto target = http1::ParseRequestTarget(data.method, data.target);
  if (!target || !http1::IsValidHost(target->host)) {
    Refuse(http1::Refusal::kBadRequest);
    return false;
  }
  data.path = std::move(target->path);
  data.host = target->host.empty() ? data.headers.Get("Host") : target->host;

  if (data.method == "OPTIONS" && data.target == "*") {
    std::string& out = worker_.OutBuffer();
    http1::WriteServerOptions(out, keep_alive_, data.version_minor, worker_.Date().Value());
    close_after_write_ = !keep_alive_;
    parser_.reset();
    ReleaseSlot();
    return Send(out);
  }

  WorkerFigures::Add(worker_.Figures().in_flight, 1);
  switch (worker_.Tasks().Run(*this)) {
    case task::Started::kEnded:
      return Settle();
    case task::Started::kWaiting:
      self_ = shared_from_this();  // until Done
      if (!watching_ && phase_ == Phase::kHandling) WatchDeparture();
      return false;
    case task::Started::kRefused:
      // The loop holds all the waiting handlers it may.
      WorkerFigures::Add(worker_.Figures().in_flight, -1);
      unparsed_ = {};
      Refuse(http1::Refusal::kUnavailable);
      return false;
  }
  return false;
}

void Connection::Run() {
  context::WithCancel ctx(context::Context::Background());
  if (worker_.CancelingRequests()) ctx.Cancel();
  request_ctx_ = &ctx;
  struct Forget {
    Connection& conn;
    ~Forget() { conn.request_ctx_ = nullptr; }
  } forget{*this};
  Request request(slot_->data, {remote_, remote_len_}, ctx);
  http1::Response writer(*this, *slot_, keep_alive_, worker_.Date());
  try {
    worker_.RequestHandler()(writer, request);
  } catch (const AbortResponse&) {
    outcome_ = Outcome::kAbort;
    return;
  } catch (const std::exception& e) {
    logs::Process().Printf("http: panic serving %.*s: %s", remote_len_, remote_, e.what());
    outcome_ = Outcome::kAbort;
    return;
  } catch (...) {
    logs::Process().Printf("http: panic serving %.*s: unknown exception", remote_len_, remote_);
    outcome_ = Outcome::kAbort;
    return;
  }
  if (writer.Hijacked()) {
    outcome_ = Outcome::kHijacked;
    return;
  }
  if (Clock::now() >= write_deadline_) {
    outcome_ = Outcome::kAbort;  // too late for the client to get this response
    return;
  }
  if (Observer* observer = worker_.Options().observer) {
    // Counted before the answer goes out, so that a client that has it
    // finds it counted. The header's end is when the write deadline was set
    // from.
    auto took = Clock::now() - (write_deadline_ - worker_.Options().write_timeout);
    int status = writer.Status() != 0 ? writer.Status() : 200;
    observer->Observe(slot_->data.route, slot_->data.method, status, took);
  }
  close_after_write_ = !writer.KeepAlive();
  bool sent =
      writer.Streaming() ? writer.EndStream() : Send(writer.Complete(MayKeepAlive(unparsed_)));
  close_after_write_ = close_after_write_ || !writer.KeepAlive();
  // Not sent at once: being written asynchronously, or a stream that failed.
  outcome_ = sent                        ? Outcome::kSent
             : phase_ == Phase::kWriting ? Outcome::kWriting
                                         : Outcome::kAbort;
}

bool Connection::Settle() {
  WorkerFigures::Add(worker_.Figures().in_flight, -1);
  if (outcome_ == Outcome::kAbort) {
    Close();
    return false;
  }
  if (outcome_ == Outcome::kHijacked) {
    // The socket now belongs to the handler.
    SetPhase(Phase::kClosed);
    worker_.Unlink(this);
    std::string().swap(pending_in_);
  }
  parser_.reset();
  ReleaseSlot();
  // What the request held goes back; input still to parse is taken again
  // once it is.
  if (std::size_t holding = Holding(); holding < held_) Account(holding, true);
  return outcome_ == Outcome::kSent && phase_ != Phase::kClosed;
}

void Connection::Done() {
  std::shared_ptr<Connection> self = std::move(self_);
  unparsed_ = {};
  // Not sent at once: closed, taken over, or still being written, and then
  // OnWritten goes on.
  if (!Settle()) return;
  if (close_after_write_) return LingerClose();
  ContinueReading();
  // A response begun before the worker started draining did not close.
  if (DrainedOut()) return LingerClose();
  Resume();
}

void Connection::Refuse(http1::Refusal why) {
  int status = http1::RefusalStatus(why);
  auto& refused = worker_.Figures().refused;
  for (std::size_t i = 0; i < kRefusalStatuses.size(); ++i) {
    if (kRefusalStatuses[i] == status) WorkerFigures::Add(refused[i], 1);
  }
  std::string& out = worker_.OutBuffer();
  http1::WriteRefusal(out, why, worker_.Date().Value());
  parser_.reset();
  ReleaseSlot();
  std::string().swap(pending_in_);
  close_after_write_ = true;
  if (Send(out)) LingerClose();
}

HijackedConnection Connection::Hijack() {
  error_code ec;
  int fd = socket_.release(ec);
  if (ec) return {};
  return {fd, std::string(unparsed_)};
}

bool Connection::Send(std::string_view out) {
  SetPhase(Phase::kWriting);
  while (!out.empty()) {
    error_code ec;
    std::size_t n = socket_.write_some(asio::buffer(out.data(), out.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) {
      Close();
      return false;
    }
    out.remove_prefix(n);
  }
  if (out.empty()) return true;

  pending_out_.assign(out);
  deadline_ = write_deadline_;
  if (deadline_ < Clock::now()) deadline_ = Clock::now() + worker_.Options().write_timeout;
  asio::async_write(
      socket_, asio::buffer(pending_out_),
      [self = shared_from_this()](const error_code& ec, std::size_t) { self->OnWritten(ec); });
  return false;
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
    deadline_ = read_deadline_ = Clock::now() + worker_.Options().read_timeout;
  } else {
    SetPhase(Phase::kIdle);
    deadline_ = Clock::now() + worker_.Options().idle_timeout;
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
  Drain();
}

void Connection::Drain() {
  char* buffer = worker_.ReadBuffer();
  for (;;) {
    error_code ec;
    socket_.read_some(asio::buffer(buffer, Worker::kReadChunk), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return WaitReadable();
    if (ec) return Close();
  }
}

}  // namespace web
