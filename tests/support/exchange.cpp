/*
 * Runs one server worker on a thread of its own and connects clients to it through socket pairs.
 * Work on the running worker is posted to its loop by OnLoop, so adopting and draining happen on
 * the worker's thread.
 */
#include "tests/support/exchange.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <future>

#include "internal/web/net/worker.hpp"

namespace testkit {

web::ServerOptions Exchange::FastOptions() {
  web::ServerOptions options;
  options.read_timeout = 300ms;
  options.write_timeout = 300ms;
  options.idle_timeout = 300ms;
  options.threads = 1;
  return options;
}

// thread_ is the last member, so the worker, its options and its budget exist before Run starts.
Exchange::Exchange(web::Handler handler, web::ServerOptions options)
    : options_(std::move(options)),
      handler_(std::move(handler)),
      worker_(std::make_unique<web::net::Worker>(options_, handler_, budget_)),
      thread_([w = worker_.get()] { w->Run(); }) {}

Exchange::~Exchange() {
  worker_->Stop();
  // The worker may be destroyed only after its thread has left Run.
  thread_.join();
  worker_.reset();
}

Client Exchange::Connect() {
  return std::move(ConnectAll({""}).front());
}

std::vector<Client> Exchange::ConnectAll(const std::vector<std::string>& first, bool drain) {
  std::vector<Client> clients;
  std::vector<int> server_ends;
  for (const auto& bytes : first) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    clients.emplace_back(pair[1]);
    server_ends.push_back(pair[0]);
    // The bytes are written before the worker adopts the socket, so they are already waiting at
    // its first read.
    if (!clients.back().Send(bytes)) std::abort();
  }
  OnLoop([&] {
    for (int fd : server_ends) worker_->Adopt(fd, false, "192.0.2.1:1234");
    if (drain) worker_->Drain();
  });
  return clients;
}

void Exchange::Drain() {
  OnLoop([&] { worker_->Drain(); });
}

// Waiting makes it sound to capture fn and done by reference. Calling this from the worker's own
// thread would wait forever.
void Exchange::OnLoop(const std::function<void()>& fn) {
  std::promise<void> done;
  boost::asio::post(worker_->Context(), [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace testkit
