#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

namespace context {

using Clock = std::chrono::steady_clock;

// Identity of a value stored in a context. Each owner declares one private
// Key object; lookups compare addresses, so keys never collide.
struct Key {
  const char* name;
};

inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";
inline constexpr std::string_view kCanceled = "context canceled";

class WithCancel;

// Deadline, cancellation and keyed values carried with a request.
//
// Contexts form a chain from a child to its parent. Request handling is
// synchronous, so each derived context lives on the stack frame of the code
// that passes it on and outlives every call it is handed to: deriving costs
// no allocation. Contexts are neither copied nor moved, since children point
// at their parents.
class Context {
 public:
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The root: no deadline, never canceled, no values.
  static const Context& Background();

  // The earliest deadline along the chain, if any.
  std::optional<Clock::time_point> Deadline() const {
    if (!has_deadline_) return std::nullopt;
    return deadline_;
  }

  // Empty while the context is live; otherwise kCanceled or kDeadlineExceeded.
  std::string_view Err() const;
  bool Done() const { return !Err().empty(); }
  // Whether anything can cancel it (else only its deadline ends it).
  bool Cancellable() const { return cancel_ != nullptr; }

  // The value stored under key by this context or the nearest ancestor that
  // has one; nullptr when none does.
  const void* Value(const Key& key) const;

 protected:
  Context() = default;
  explicit Context(const Context& parent, int /*derive*/)
      : parent_(&parent),
        has_deadline_(parent.has_deadline_),
        deadline_(parent.deadline_),
        cancel_(parent.cancel_) {}

  const Context* parent_ = nullptr;
  bool has_deadline_ = false;
  Clock::time_point deadline_{};
  WithCancel* cancel_ = nullptr;  // the nearest cancellable context up the chain
  const Key* key_ = nullptr;
  const void* value_ = nullptr;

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
  WithDeadline(const Context& parent, Clock::time_point deadline);
  WithDeadline(const Context& parent, Clock::duration timeout)
      : WithDeadline(parent, Clock::now() + timeout) {}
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

// A child that carries one value under a key. The value is not owned and
// must outlive the context.
class WithValue : public Context {
 public:
  WithValue(const Context& parent, const Key& key, const void* value);
};

}  // namespace context
