#include <boost/asio/post.hpp>
#include <cstring>

#include "internal/web/http1/response_head.hpp"
#include "internal/web/net/connection.hpp"
#include "internal/web/net/loop.hpp"

// A connection's input: waiting for it with a read into the inbox, reading
// on in bounded turns, keeping what is not parsed yet, and feeding the
// parser, which hands each whole request to Serve.

namespace web::net {

namespace asio = boost::asio;
using boost::system::error_code;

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
  if (phase_ == Phase::kLingering) return n == kInbox ? DiscardInput() : WaitReadable();
  turn_requests_ = 0;
  char* buffer = loop_.ReadBuffer();
  std::memcpy(buffer, inbox_, n);
  bool ended = false;
  if (n == kInbox) {
    error_code more;
    std::size_t m = socket_.read_some(asio::buffer(buffer + n, Loop::kReadChunk - n), more);
    if (!more) {
      n += m;
    } else if (more == asio::error::eof) {
      // The client has finished sending: what it sent is still answered.
      ended = true;
    } else if (more != asio::error::would_block && more != asio::error::try_again) {
      return Close();
    }
  }
  if (Consume(buffer, n) != Next::kGoOn) return;
  if (ended) return Close();
  if (n == Loop::kReadChunk) return ReadLoop();
  WaitReadable();
}

void Connection::ReadLoop() {
  char* buffer = loop_.ReadBuffer();
  for (unsigned reads = 0;; ++reads) {
    if (reads == kTurnReads || turn_requests_ >= kTurnRequests) return Yield();
    error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(buffer, Loop::kReadChunk), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return WaitReadable();
    if (ec) return Close();
    if (Consume(buffer, n) != Next::kGoOn) return;
    if (n < Loop::kReadChunk) return WaitReadable();
  }
}

Connection::Next Connection::Consume(const char* data, std::size_t n) {
  if (phase_ == Phase::kIdle) {
    SetPhase(Phase::kReading);
    if (!first_request_) deadline_ = read_deadline_ = Clock::now() + loop_.Options().read_timeout;
  }
  if (pending_in_.empty()) return Hold(Feed(data, n));
  pending_in_.append(data, n);
  return Hold(Feed(pending_in_.data(), pending_in_.size()));
}

void Connection::Yield() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Resume(); });
}

void Connection::Resume() {
  if (phase_ == Phase::kClosed || phase_ == Phase::kLingering) return;
  turn_requests_ = 0;
  Next next = Next::kGoOn;
  // Parsed where it is: a head read in pieces is not copied at every turn.
  if (!pending_in_.empty()) next = Feed(pending_in_.data(), pending_in_.size());
  if (Hold(next) == Next::kGoOn) ReadLoop();
}

Connection::Next Connection::Feed(const char* data, std::size_t size) {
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
          return Next::kStop;
        }
        return Next::kGoOn;
      }
      slot_ = loop_.TakeSlot();
      parser_.emplace(*slot_, loop_.Options().max_header_bytes, loop_.Options().max_body_bytes);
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
      return Next::kGoOn;
    }
    if (ec) {
      Refuse(parser.WhyRefused() != http1::Refusal::kNone ? parser.WhyRefused()
                                                          : http1::RefusalFor(ec));
      return Next::kStop;
    }
    if (parser.is_header_done() && !parser.eager()) {
      // The header is in and checked: the write timeout starts now.
      write_deadline_ = Clock::now() + loop_.Options().write_timeout;
      parser.eager(true);
      // A body still to come is taken from the budget in full before any of
      // it is read (or a 100 Continue invites it).
      if (auto length = parser.content_length();
          length && *length > size && Hold(Next::kGoOn) != Next::kGoOn) {
        return Next::kStop;
      }
      if (parser.ExpectsContinue() && !parser.is_done() && size == 0 &&
          slot_->data.version_minor >= 1) {
        if (Next sent = Send(http1::ContinueResponse()); sent != Next::kGoOn) {
          // It goes out asynchronously (or the connection failed): the body
          // is read once it has.
          if (sent == Next::kLater) KeepUnparsed(data, 0);
          return sent;
        }
        SetPhase(Phase::kReading);
        deadline_ = read_deadline_;
      }
    }
    if (!parser.is_done()) continue;

    Next served = Serve(parser, {data, size});
    if (phase_ == Phase::kClosed || phase_ == Phase::kLingering) return Next::kStop;
    if (served != Next::kGoOn) {
      // The handler waits, or the rest of the response goes out
      // asynchronously: what follows this request waits for it.
      KeepUnparsed(data, size);
      if (phase_ == Phase::kHandling) unparsed_ = pending_in_;
      return Next::kLater;
    }
    if (close_after_write_) {
      LingerClose();
      return Next::kStop;
    }
    SetPhase(size > 0 ? Phase::kReading : Phase::kIdle);
    if (size == 0) {
      deadline_ = Clock::now() + loop_.Options().idle_timeout;
      KeepUnparsed(data, 0);
      ++turn_requests_;
      return Next::kGoOn;
    }
    deadline_ = read_deadline_ = Clock::now() + loop_.Options().read_timeout;
    if (++turn_requests_ >= kTurnRequests) {
      KeepUnparsed(data, size);
      Yield();
      return Next::kLater;
    }
  }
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
    loop_.ReturnSlot(std::move(slot_));
  }
}

}  // namespace web::net
