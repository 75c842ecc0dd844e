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
    : loop_(options, handler, budget), sweep_timer_(loop_.Context()) {}

Worker::~Worker() {
  // Handlers still waiting are ended first, while the loop and the
  // connections they answer are there.
  loop_.Tasks().Stop();
}

void Worker::Adopt(int fd, bool ipv6, std::string_view remote_addr) {
  boost::system::error_code ec;
  asio::ip::tcp::socket socket(loop_.Context());
  socket.assign(ipv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  std::make_shared<Connection>(loop_, std::move(socket), remote_addr)->Start();
}

void Worker::Run() {
  ScheduleSweep();
  loop_.Context().run();
}

void Worker::Stop() {
  loop_.Context().stop();
}

void Worker::Drain() {
  loop_.BeginDraining();
  // Reads that completed before this are handed to their connections
  // first: their completions were queued before this turn ends.
  asio::post(loop_.Context(), [this] {
    for (LoopLink* c = loop_.FirstLinked(); c != nullptr;) {
      LoopLink* next = c->next;  // closing unlinks c
      static_cast<Connection*>(c)->OnDrain();
      c = next;
    }
  });
}

void Worker::CancelRequests() {
  loop_.BeginCancelingRequests();
  for (LoopLink* c = loop_.FirstLinked(); c != nullptr; c = c->next) {
    static_cast<Connection*>(c)->CancelRequest();
  }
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
  for (LoopLink* c = loop_.FirstLinked(); c != nullptr;) {
    LoopLink* next = c->next;  // closing unlinks c
    static_cast<Connection*>(c)->CloseIfExpired(now);
    c = next;
  }
}

}  // namespace web::net
