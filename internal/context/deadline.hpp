#pragma once

#include <chrono>

namespace context {

using Clock = std::chrono::steady_clock;

// When something must be over: a point on the steady clock, or none. A plain
// value, copied and compared freely; the deadline stage makes one per
// request, and every wait on the request's behalf is bounded by it.
//
// Arithmetic saturates: a timeout too long for the clock is no deadline, and
// one too far in the past is long expired, never a wrapped-around time.
class Deadline {
 public:
  // None: never expires.
  constexpr Deadline() = default;

  // At when; Clock::time_point::max() is none.
  static constexpr Deadline At(Clock::time_point when) { return Deadline(when); }
  // timeout after now (a negative timeout has passed already).
  static Deadline After(Clock::duration timeout, Clock::time_point now = Clock::now()) {
    Clock::rep sum;
    if (__builtin_add_overflow(now.time_since_epoch().count(), timeout.count(), &sum)) {
      return timeout > Clock::duration::zero() ? Deadline() : At(Clock::time_point::min());
    }
    return At(Clock::time_point(Clock::duration(sum)));
  }

  bool IsSet() const { return when_ != Clock::time_point::max(); }
  // The time point; Clock::time_point::max() when none.
  Clock::time_point When() const { return when_; }

  bool Expired(Clock::time_point now = Clock::now()) const { return IsSet() && now >= when_; }
  // The time until it expires: zero once it has, Clock::duration::max()
  // when there is none.
  Clock::duration Left(Clock::time_point now = Clock::now()) const {
    if (!IsSet()) return Clock::duration::max();
    if (now >= when_) return Clock::duration::zero();
    Clock::rep left;
    if (__builtin_sub_overflow(when_.time_since_epoch().count(), now.time_since_epoch().count(),
                               &left)) {
      return Clock::duration::max();
    }
    return Clock::duration(left);
  }

  friend bool operator==(Deadline, Deadline) = default;

 private:
  constexpr explicit Deadline(Clock::time_point when) : when_(when) {}

  Clock::time_point when_ = Clock::time_point::max();
};

// The one that expires first; none only when both are.
inline Deadline Earlier(Deadline a, Deadline b) {
  return a.When() <= b.When() ? a : b;
}

}  // namespace context
