#include <sys/socket.h>

#include <cerrno>

#include "internal/logs/line_writer.hpp"
#include "internal/web/http1/host.hpp"
#include "internal/web/http1/response.hpp"
#include "internal/web/http1/response_head.hpp"
#include "internal/web/http1/target.hpp"
#include "internal/web/net/connection.hpp"
#include "internal/web/net/loop.hpp"

// One request's run: the handler on a task of the worker, the response it
// leaves, and the connection going on once it ends.

namespace web::net {

namespace asio = boost::asio;
using boost::system::error_code;

Connection::Next Connection::Serve(http1::RequestParser& parser, std::string_view leftover) {
  SetPhase(Phase::kHandling);
  first_request_ = false;
  RequestData& data = slot_->data;
  data.route = nullptr;
  unparsed_ = leftover;
  keep_alive_ = parser.keep_alive() && !parser.MustClose() && MayKeepAlive(leftover);

  auto target = http1::ParseRequestTarget(data.method, data.target);
  if (!target || !http1::IsValidHost(target->host)) {
    Refuse(http1::Refusal::kBadRequest);
    return Next::kStop;
  }
  data.path = std::move(target->path);
  data.host = target->host.empty() ? data.headers.Get("Host") : target->host;

  if (data.method == "OPTIONS" && data.target == "*") {
    std::string& out = loop_.OutBuffer();
    http1::WriteServerOptions(out, keep_alive_, data.version_minor, loop_.Date().Value());
    close_after_write_ = !keep_alive_;
    parser_.reset();
    ReleaseSlot();
    return Send(out);
  }

  WorkerFigures::Add(loop_.Figures().in_flight, 1);
  switch (loop_.Tasks().Run(*this)) {
    case task::Started::kEnded:
      return Settle();
    case task::Started::kWaiting:
      self_ = shared_from_this();  // until Done
      if (!watching_ && phase_ == Phase::kHandling) WatchDeparture();
      return Next::kLater;
    case task::Started::kRefused:
      // The loop holds all the waiting handlers it may.
      WorkerFigures::Add(loop_.Figures().in_flight, -1);
      unparsed_ = {};
      Refuse(http1::Refusal::kUnavailable);
      return Next::kStop;
  }
  return Next::kStop;
}

void Connection::Run() {
  context::WithCancel ctx(context::Context::Background());
  if (loop_.CancelingRequests()) ctx.Cancel();
  request_ctx_ = &ctx;
  struct Forget {
    Connection& conn;
    ~Forget() { conn.request_ctx_ = nullptr; }
  } forget{*this};
  Request request(slot_->data, {remote_, remote_len_}, ctx);
  http1::Response writer(*this, *slot_, keep_alive_, loop_.Date());
  try {
    loop_.RequestHandler()(writer, request);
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
  if (Clock::now() >= write_deadline_) {
    outcome_ = Outcome::kAbort;  // too late for the client to get this response
    return;
  }
  if (Observer* observer = loop_.Options().observer) {
    // Counted before the answer goes out, so that a client that has it
    // finds it counted. The header's end is when the write deadline was set
    // from.
    auto took = Clock::now() - (write_deadline_ - loop_.Options().write_timeout);
    int status = writer.Status() != 0 ? writer.Status() : 200;
    observer->Observe(slot_->data.route, slot_->data.method, status, took);
  }
  close_after_write_ = !writer.KeepAlive();
  Next sent = writer.Streaming() ? (writer.EndStream() ? Next::kGoOn : Next::kStop)
                                 : Send(writer.Complete(MayKeepAlive(unparsed_)));
  close_after_write_ = close_after_write_ || !writer.KeepAlive();
  // Not sent at once: being written asynchronously, or a stream that failed.
  outcome_ = sent == Next::kGoOn         ? Outcome::kSent
             : phase_ == Phase::kWriting ? Outcome::kWriting
                                         : Outcome::kAbort;
}

Connection::Next Connection::Settle() {
  WorkerFigures::Add(loop_.Figures().in_flight, -1);
  if (outcome_ == Outcome::kAbort) {
    Close();
    return Next::kStop;
  }
  parser_.reset();
  ReleaseSlot();
  // What the request held goes back; input still to parse is taken again
  // once it is.
  if (std::size_t holding = Holding(); holding < held_) Account(holding, true);
  if (phase_ == Phase::kClosed) return Next::kStop;
  return outcome_ == Outcome::kSent ? Next::kGoOn : Next::kLater;
}

void Connection::Done() {
  std::shared_ptr<Connection> self = std::move(self_);
  unparsed_ = {};
  // Not sent at once: closed, taken over, or still being written, and then
  // OnWritten goes on.
  if (Settle() != Next::kGoOn) return;
  if (close_after_write_) return LingerClose();
  ContinueReading();
  // A response begun before the worker started draining did not close.
  if (DrainedOut()) return LingerClose();
  Resume();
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

}  // namespace web::net
