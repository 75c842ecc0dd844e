/*
 * Hands deadlines and cancellation down a chain of contexts. A child copies its parent's deadline,
 * while Cancel sets a flag, wakes the linked hooks and descends into the linked children. Each
 * list changes only under its owner's mutex, and locks are taken from ancestor to descendant.
 */
#include "internal/context/context.hpp"

namespace context {

namespace {
class BackgroundContext : public Context {
 public:
  BackgroundContext() = default;
};
}  // namespace

const Context& Context::Background() {
  static const BackgroundContext kBackground;
  return kBackground;
}

std::string_view Context::Err() const {
  // A cancellation reaches every cancellable context below the cancelled
  // one, so the nearest tells.
  if (cancel_ != nullptr && cancel_->Canceled()) return kCanceled;
  if (deadline_.Expired()) return kDeadlineExceeded;
  return {};
}

boost::system::error_code Context::Code() const {
  // Tested before the deadline, as in Err, so cancellation wins when both hold.
  if (cancel_ != nullptr && cancel_->Canceled()) return errors::Errc::kCanceled;
  if (deadline_.Expired()) return errors::Errc::kDeadlineExceeded;
  return {};
}

WithDeadline::WithDeadline(const Context& parent, context::Deadline deadline) : Context(parent, 0) {
  // With 5 s left in the parent and 10 s given, 5 s stays.
  deadline_ = Earlier(deadline_, deadline);
}

WithCancel::WithCancel(const Context& parent) : Context(parent, 0), up_(parent.cancel_) {
  cancel_ = this;
  if (up_ == nullptr) return;
  std::lock_guard lock(up_->mutex_);
  // Under this lock, a concurrent Cancel has either set the flag already or will find this child
  // in the list.
  if (up_->Canceled()) flag_.store(true, std::memory_order_release);
  next_sibling_ = up_->first_child_;
  if (next_sibling_ != nullptr) next_sibling_->prev_sibling_ = this;
  up_->first_child_ = this;
}

WithCancel::~WithCancel() {
  if (up_ == nullptr) return;
  // Waits out a Cancel walking the list, which may be using this child.
  std::lock_guard lock(up_->mutex_);
  if (prev_sibling_ != nullptr) {
    prev_sibling_->next_sibling_ = next_sibling_;
  } else {
    up_->first_child_ = next_sibling_;
  }
  if (next_sibling_ != nullptr) next_sibling_->prev_sibling_ = prev_sibling_;
}

void WithCancel::Cancel() {
  std::lock_guard lock(mutex_);
  // A repeated call stops here, so no hook is woken twice.
  if (flag_.exchange(true, std::memory_order_acq_rel)) return;
  for (CancelHook* h = hooks_; h != nullptr; h = h->next_) h->wake_(h->arg_);
  for (WithCancel* c = first_child_; c != nullptr; c = c->next_sibling_) c->Cancel();
}

void WithCancel::Link(CancelHook& hook) {
  std::lock_guard lock(mutex_);
  if (Canceled()) {
    hook.wake_(hook.arg_);
    // Never listed, so the destructor must skip Unlink, which would set hooks_ to null and drop
    // the others.
    hook.source_ = nullptr;
    return;
  }
  hook.next_ = hooks_;
  if (hooks_ != nullptr) hooks_->prev_ = &hook;
  hooks_ = &hook;
}

void WithCancel::Unlink(CancelHook& hook) {
  std::lock_guard lock(mutex_);
  if (hook.prev_ != nullptr) {
    hook.prev_->next_ = hook.next_;
  } else {
    hooks_ = hook.next_;
  }
  if (hook.next_ != nullptr) hook.next_->prev_ = hook.prev_;
}

CancelHook::CancelHook(const Context& ctx, Wake wake, void* arg)
    : source_(ctx.cancel_), wake_(wake), arg_(arg) {
  if (source_ != nullptr) source_->Link(*this);
}

CancelHook::~CancelHook() {
  // Unlink waits for a Cancel in progress, so wake_ is not called once this returns.
  if (source_ != nullptr) source_->Unlink(*this);
}

}  // namespace context
