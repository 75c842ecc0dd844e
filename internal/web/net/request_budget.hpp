#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace web::net {

// The request bytes the whole process may hold at once between reads: heads
// read in pieces, bodies (a declared length counts in full once its head is
// in), and input not yet parsed. Connections take from it before they hold
// more and give back as they let go; a request read and answered within one
// read holds nothing and never touches it.
//
// Part of the budget is kept for small holdings, so that once large
// requests have taken their share, requests of a few KiB split across reads
// are still read.
class RequestBudget {
 public:
  // A connection holding at most this much is small.
  static constexpr std::size_t kSmallHolding = 16 * 1024;

  // limit 0: no limit; the bytes are still counted.
  explicit RequestBudget(std::size_t limit) : limit_(limit), large_limit_(limit - limit / 8) {}
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

  // Takes n more bytes for a connection that then holds `holding`; false,
  // taking nothing, when they do not fit.
  bool Take(std::size_t n, std::size_t holding) {
    std::size_t bound = limit_ == 0 ? SIZE_MAX : holding <= kSmallHolding ? limit_ : large_limit_;
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > bound || used > bound - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  // Takes n bytes whether they fit or not: for a request already accepted.
  void Force(std::size_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
  void Give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  // Whether a connection holding this much could ever fit.
  bool CouldFit(std::size_t holding) const {
    return limit_ == 0 || holding <= (holding <= kSmallHolding ? limit_ : large_limit_);
  }
  std::size_t Used() const { return used_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> used_{0};
  const std::size_t limit_;
  const std::size_t large_limit_;
};

}  // namespace web::net
