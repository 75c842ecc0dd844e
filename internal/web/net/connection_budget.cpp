#include "internal/web/net/connection.hpp"
#include "internal/web/net/loop.hpp"

// What a connection holds of the worker's request budget between reads.

namespace web::net {

namespace asio = boost::asio;
using boost::system::error_code;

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
  RequestBudget& budget = loop_.Budget();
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

Connection::Next Connection::Hold(Next next) {
  std::size_t holding = Holding();
  if (holding == held_) return next;
  // A request handed to its handler was accepted: it keeps what it holds.
  bool reading = phase_ == Phase::kReading || phase_ == Phase::kIdle;
  if (Account(holding, !reading)) return next;
  RefuseOverBudget(holding);
  return Next::kStop;
}

// Refused rather than left waiting: a client told at once can go elsewhere
// or retry, and the bytes are free for others now rather than at the read
// timeout.
void Connection::RefuseOverBudget(std::size_t holding) {
  if (parser_ && !parser_->is_header_done()) return Refuse(http1::Refusal::kHeaderTooLarge);
  if (!loop_.Budget().CouldFit(holding)) return Refuse(http1::Refusal::kBodyTooLarge);
  Refuse(http1::Refusal::kUnavailable);
}

}  // namespace web::net
