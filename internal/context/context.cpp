#include "internal/context/context.hpp"

namespace context {

namespace {
class BackgroundContext : public Context {
 public:
  BackgroundContext() = default;
};
}  // namespace

const Context& Context::Background() {
  static const BackgroundContext background;
  return background;
}

std::string_view Context::Err() const {
  for (const Context* c = this; c != nullptr; c = c->parent_) {
    if (c->canceled_ != nullptr && c->canceled_->load(std::memory_order_acquire)) return kCanceled;
  }
  if (has_deadline_ && Clock::now() >= deadline_) return kDeadlineExceeded;
  return {};
}

const void* Context::Value(const Key& key) const {
  for (const Context* c = this; c != nullptr; c = c->parent_) {
    if (c->key_ == &key) return c->value_;
  }
  return nullptr;
}

WithDeadline::WithDeadline(const Context& parent, Clock::time_point deadline) : Context(parent, 0) {
  if (!has_deadline_ || deadline < deadline_) {
    has_deadline_ = true;
    deadline_ = deadline;
  }
}

WithCancel::WithCancel(const Context& parent) : Context(parent, 0) {
  canceled_ = &flag_;
}

WithValue::WithValue(const Context& parent, const Key& key, const void* value)
    : Context(parent, 0) {
  key_ = &key;
  value_ = value;
}

}  // namespace context
