#include "internal/web/connection.hpp"

#include <poll.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "internal/logs/line_writer.hpp"
#include "internal/task/wait.hpp"
#include "internal/web/connection_writer.hpp"
#include "internal/web/host.hpp"
#include "internal/web/target.hpp"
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

void Connection::CloseIfIdle() {
  if (phase_ != Phase::kIdle || first_request_ || !pending_in_.empty()) return;
  // A request already in the socket is read and answered, with the
  // connection closed after it.
  error_code ec;
  if (socket_.available(ec) > 0 && !ec) return;
  Close();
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
  if (pending_in_.empty()) return Feed(data, n);
  pending_in_.append(data, n);
  return Feed(pending_in_.data(), pending_in_.size());
}

void Connection::Yield() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Resume(); });
}

void Connection::Resume() {
  if (phase_ == Phase::kClosed || phase_ == Phase::kLingering) return;
  turn_requests_ = 0;
  if (!pending_in_.empty()) {
    std::string input;
    input.swap(pending_in_);
    if (!Feed(input.data(), input.size())) return;
  }
  ReadLoop();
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
      }
      if (size == 0) {
        KeepUnparsed(data, 0);
        return true;
      }
      slot_ = worker_.TakeSlot();
      parser_.emplace(*slot_, worker_.Options().max_header_bytes, worker_.Options().max_body_bytes);
    }
    RequestParser& parser = *parser_;
    error_code ec;
    std::size_t used = size > 0 ? parser.Put({data, size}, ec) : (ec = http::error::need_more, 0);
    data += used;
    size -= used;
    if (ec == http::error::need_more) {
      if (used > 0 && size > 0) continue;
      KeepUnparsed(data, size);
      return true;
    }
    if (ec) {
      Refuse(parser.refusal() != Refusal::kNone ? parser.refusal() : RefusalFor(ec));
      return false;
    }
    if (parser.is_header_done() && !parser.eager()) {
      // The header is in and checked: the write timeout starts now.
      write_deadline_ = Clock::now() + worker_.Options().write_timeout;
      parser.eager(true);
      if (parser.expects_continue() && !parser.is_done() && size == 0 &&
          slot_->data.version_minor >= 1) {
        if (!Send("HTTP/1.1 100 Continue\r\n\r\n")) {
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

bool Connection::Serve(RequestParser& parser, std::string_view leftover) {
  SetPhase(Phase::kHandling);
  first_request_ = false;
  RequestData& data = slot_->data;
  data.route = nullptr;
  keep_alive_ = parser.keep_alive() && !parser.must_close() && !worker_.Draining();

  auto target = ParseRequestTarget(data.method, data.target);
  if (!target || !IsValidHost(target->host)) {
    Refuse(Refusal::kBadRequest);
    return false;
  }
  data.path = std::move(target->path);
  data.host = target->host.empty() ? data.headers.Get("Host") : target->host;

  if (data.method == "OPTIONS" && data.target == "*") {
    std::string& out = worker_.OutBuffer();
    out.assign("HTTP/1.1 200 OK\r\n");
    out.append(worker_.Date().Line());
    out.append("Content-Length: 0\r\n");
    if (!keep_alive_)
      out.append("Connection: close\r\n");
    else if (data.version_minor == 0)
      out.append("Connection: keep-alive\r\n");
    out.append("\r\n");
    close_after_write_ = !keep_alive_;
    parser_.reset();
    ReleaseSlot();
    return Send(out);
  }

  unparsed_ = leftover;
  WorkerFigures::Add(worker_.Figures().in_flight, 1);
  switch (worker_.Tasks().Run(*this)) {
    case task::Started::kEnded:
      return Settle();
    case task::Started::kWaiting:
      self_ = shared_from_this();  // until Done
      return false;
    case task::Started::kRefused:
      // The loop holds all the waiting handlers it may.
      WorkerFigures::Add(worker_.Figures().in_flight, -1);
      unparsed_ = {};
      Refuse(Refusal::kUnavailable);
      return false;
  }
  return false;
}

void Connection::Run() {
  Request request(slot_->data, {remote_, remote_len_});
  ConnectionWriter writer(*this, *slot_, keep_alive_);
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
  bool sent = writer.Finish();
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
  if (phase_ == Phase::kIdle && worker_.Draining()) return LingerClose();
  Resume();
}

void Connection::Refuse(Refusal why) {
  std::string_view line;
  int status = 400;
  switch (why) {
    case Refusal::kHeaderTooLarge:
      line = "431 Request Header Fields Too Large";
      status = 431;
      break;
    case Refusal::kBodyTooLarge:
      line = "413 Request Entity Too Large";
      status = 413;
      break;
    case Refusal::kVersion:
      line = "505 HTTP Version Not Supported";
      status = 505;
      break;
    case Refusal::kExpectation:
      line = "417 Expectation Failed";
      status = 417;
      break;
    case Refusal::kNotImplemented:
      line = "501 Not Implemented";
      status = 501;
      break;
    case Refusal::kUnavailable:
      line = "503 Service Unavailable";
      status = 503;
      break;
    default:
      line = "400 Bad Request";
      break;
  }
  auto& refused = worker_.Figures().refused;
  for (std::size_t i = 0; i < kRefusalStatuses.size(); ++i) {
    if (kRefusalStatuses[i] == status) WorkerFigures::Add(refused[i], 1);
  }
  std::string& out = worker_.OutBuffer();
  out.assign("HTTP/1.1 ");
  out.append(line);
  out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n");
  out.append(worker_.Date().Line());
  out.append("Content-Length: ");
  out.append(std::to_string(line.size()));
  out.append("\r\n\r\n");
  out.append(line);
  parser_.reset();
  ReleaseSlot();
  std::string().swap(pending_in_);
  close_after_write_ = true;
  if (Send(out)) LingerClose();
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
  if (phase_ == Phase::kIdle && worker_.Draining()) return LingerClose();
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
