#include "internal/web/net/worker.hpp"

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "internal/web/net/connection.hpp"

namespace web::net {

namespace asio = boost::asio;

namespace {
// Deadlines are enforced by a sweep rather than a timer per connection:
// cheaper per request, and precise enough for limits counted in seconds.
constexpr auto kSweepInterval = std::chrono::milliseconds(250);
}  // namespace

Worker::Worker(const ServerOptions& options, const Handler& handler, RequestBudget& budget)
    : options_(options),
      handler_(handler),
      budget_(budget),
      read_buffer_(new char[kReadChunk]),
      // Each socket is used only by this worker's thread.
      ioc_(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO),
      sweep_timer_(ioc_),
      tasks_(ioc_, {.max_tasks = options.tasks_per_loop}) {}

Worker::~Worker() {
  // Handlers still waiting are ended first, while the loop and the
  // connections they answer are there.
  tasks_.Stop();
}

void Worker::Adopt(int fd, bool ipv6, std::string_view remote_addr) {
  boost::system::error_code ec;
  asio::ip::tcp::socket socket(ioc_);
  socket.assign(ipv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  std::make_shared<Connection>(*this, std::move(socket), remote_addr)->Start();
}

void Worker::Run() {
  ScheduleSweep();
  ioc_.run();
}

void Worker::Stop() {
  ioc_.stop();
}

void Worker::Drain() {
  draining_ = true;
  // Reads that completed before this are handed to their connections
  // first: their completions were queued before this turn ends.
  asio::post(ioc_, [this] {
    for (Connection* c = connections_; c != nullptr;) {
      Connection* next = c->next;  // closing unlinks c
      c->OnDrain();
      c = next;
    }
  });
}

void Worker::CancelRequests() {
  canceling_requests_ = true;
  for (Connection* c = connections_; c != nullptr; c = c->next) c->CancelRequest();
}

void Worker::Link(Connection* c) {
  WorkerFigures::Add(figures_.open, 1);
  c->prev = nullptr;
  c->next = connections_;
  if (connections_ != nullptr) connections_->prev = c;
  connections_ = c;
}

void Worker::Unlink(Connection* c) {
  WorkerFigures::Add(figures_.open, -1);
  if (c->prev != nullptr)
    c->prev->next = c->next;
  else if (connections_ == c)
    connections_ = c->next;
  if (c->next != nullptr) c->next->prev = c->prev;
  c->prev = c->next = nullptr;
}

std::unique_ptr<http1::RequestSlot> Worker::TakeSlot() {
  if (spare_slots_.empty()) return std::make_unique<http1::RequestSlot>();
  std::unique_ptr<http1::RequestSlot> slot = std::move(spare_slots_.back());
  spare_slots_.pop_back();
  return slot;
}

void Worker::ReturnSlot(std::unique_ptr<http1::RequestSlot> slot) {
  if (spare_slots_.size() < kSpareSlots) spare_slots_.push_back(std::move(slot));
}

void Worker::ScheduleSweep() {
  sweep_timer_.expires_after(kSweepInterval);
  sweep_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    Sweep();
    ScheduleSweep();
  });
}

void Worker::Sweep() {
  auto now = std::chrono::steady_clock::now();
  for (Connection* c = connections_; c != nullptr;) {
    Connection* next = c->next;  // closing unlinks c
    c->CloseIfExpired(now);
    c = next;
  }
}

}  // namespace web::net
