#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string_view>

#include "internal/context/deadline.hpp"
#include "internal/errors/error.hpp"

namespace context {

inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";
inline constexpr std::string_view kCanceled = "context canceled";

class WithCancel;

// Deadline and cancellation carried with a request and the waits it makes.
//
// A child takes its parent's deadline, or an earlier one, and its parent's
// cancellation. Request handling is synchronous, so each derived context
// lives on the stack frame of the code that passes it on and outlives every
// call it is handed to: deriving costs no allocation. Contexts are neither
// copied nor moved, since cancellable children are linked to their
// cancellable ancestors. Values that belong to one request travel in its
// scope (web::RequestScope), not here.
class Context {
 public:
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The root: no deadline, never canceled.
  static const Context& Background();

  // The earliest deadline along the chain (none if there is none).
  context::Deadline Deadline() const { return deadline_; }

  // Empty while the context is live; otherwise kCanceled or kDeadlineExceeded.
  std::string_view Err() const;
  bool Done() const { return !Err().empty(); }
  // The same as a code: errors::Errc::kCanceled or kDeadlineExceeded, whose
  // messages are the texts of Err(); none while the context is live.
  boost::system::error_code Code() const;
  // Whether anything can cancel it (else only its deadline ends it).
  bool Cancellable() const { return cancel_ != nullptr; }

 protected:
  Context() = default;
  explicit Context(const Context& parent, int /*derive*/)
      : deadline_(parent.deadline_), cancel_(parent.cancel_) {}

  context::Deadline deadline_;
  WithCancel* cancel_ = nullptr;  // the nearest cancellable context up the chain

  friend class CancelHook;
  friend class WithCancel;
};

// Tells a waiter that a context was cancelled, so that it waits for what it
// waits for and not, in slices, for the cancellation as well. While the hook
// lives, wake(arg) is called once if the context is (or already was)
// cancelled, from the thread that cancels it, with a lock of the context's
// held: wake must be quick and must not wait for anything.
class CancelHook {
 public:
  using Wake = void (*)(void* arg);
  CancelHook(const Context& ctx, Wake wake, void* arg);
  ~CancelHook();
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  friend class WithCancel;
  WithCancel* source_;
  Wake wake_;
  void* arg_;
  CancelHook* next_ = nullptr;
  CancelHook* prev_ = nullptr;
};

// A child whose deadline is the earlier of the parent's and the given one.
class WithDeadline : public Context {
 public:
  WithDeadline(const Context& parent, context::Deadline deadline);
  WithDeadline(const Context& parent, Clock::time_point deadline)
      : WithDeadline(parent, context::Deadline::At(deadline)) {}
  WithDeadline(const Context& parent, Clock::duration timeout)
      : WithDeadline(parent, context::Deadline::After(timeout)) {}
};

// A child that can be canceled, from any thread, while it is alive.
// Cancelling it cancels the cancellable contexts derived from it too.
class WithCancel : public Context {
 public:
  explicit WithCancel(const Context& parent);
  ~WithCancel();
  void Cancel();
  bool Canceled() const { return flag_.load(std::memory_order_acquire); }

 private:
  friend class CancelHook;
  void Link(CancelHook& hook);
  void Unlink(CancelHook& hook);

  std::atomic<bool> flag_{false};
  std::mutex mutex_;
  WithCancel* up_;  // the nearest cancellable ancestor, told of this child
  WithCancel* first_child_ = nullptr;
  WithCancel* next_sibling_ = nullptr;
  WithCancel* prev_sibling_ = nullptr;
  CancelHook* hooks_ = nullptr;
};

}  // namespace context
