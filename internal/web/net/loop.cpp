/*
 * Keeps the loop's connections in an intrusive list, counting them as open while linked, and
 * recycles request slots through a small stack.
 */
#include "internal/web/net/loop.hpp"

namespace web::net {

Loop::Loop(const ServerOptions& options, const Handler& handler, RequestBudget& budget)
    : options_(options),
      handler_(handler),
      budget_(budget),
      read_buffer_(new char[kReadChunk]),
      // Each socket is used only by this loop's thread.
      ioc_(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO),
      tasks_(ioc_, {.max_tasks = options.tasks_per_loop}) {}

void Loop::Link(LoopLink* c) {
  WorkerFigures::Add(figures_.open, 1);
  c->prev = nullptr;
  c->next = linked_;
  if (linked_ != nullptr) linked_->prev = c;
  linked_ = c;
}

void Loop::Unlink(LoopLink* c) {
  WorkerFigures::Add(figures_.open, -1);
  // Without a prev, c is either the head or not in the list; the comparison keeps an unlisted one
  // from overwriting the head.
  if (c->prev != nullptr)
    c->prev->next = c->next;
  else if (linked_ == c)
    linked_ = c->next;
  if (c->next != nullptr) c->next->prev = c->prev;
  c->prev = c->next = nullptr;
}

std::unique_ptr<http1::RequestSlot> Loop::TakeSlot() {
  if (spare_slots_.empty()) return std::make_unique<http1::RequestSlot>();
  std::unique_ptr<http1::RequestSlot> slot = std::move(spare_slots_.back());
  spare_slots_.pop_back();
  return slot;
}

// The slot is stored as it comes, so the caller resets it first, as Connection::ReleaseSlot does.
// With 16 spares held, it is freed on return.
void Loop::ReturnSlot(std::unique_ptr<http1::RequestSlot> slot) {
  if (spare_slots_.size() < kSpareSlots) spare_slots_.push_back(std::move(slot));
}

}  // namespace web::net
