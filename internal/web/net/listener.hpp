#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/errors/error.hpp"

namespace web::net {

class Worker;

// The listening socket. Listen binds it; Start moves it to the first worker's
// loop, which accepts every connection and hands each to the next worker in
// turn. Accept errors about one connection are passed over, a shortage of
// descriptors or memory is waited out, and any other ends serving.
class Listener {
 public:
  // addr: as the options give it, for messages too. stopped: the server's
  // own flag, once Stop was called.
  Listener(std::string addr, const std::vector<std::unique_ptr<Worker>>& workers,
           const std::atomic<bool>& stopped);

  // Binds and listens; nothing when already done.
  errors::Error Listen();
  // The port bound. Valid after Listen.
  unsigned short Port() const { return port_; }
  // Accepts from now on, on the first worker's loop; fatal is called there
  // when the socket becomes unusable.
  void Start(std::function<void(errors::Error)> fatal);
  // On the first worker's loop: takes the connections already in the listen
  // queue (they are served, not reset), then closes.
  void Close();

 private:
  errors::Error ListenError(const std::string& op, const boost::system::error_code& ec) const;
  void AcceptAll();
  void Dispatch(int fd, const boost::asio::ip::tcp::endpoint& peer);

  const std::string addr_;
  const std::vector<std::unique_ptr<Worker>>& workers_;
  const std::atomic<bool>& stopped_;
  std::function<void(errors::Error)> fatal_;
  // Holds the listening socket from Listen until Start hands it to the
  // first worker's loop.
  boost::asio::io_context listen_context_;
  boost::asio::ip::tcp::acceptor listening_{listen_context_};
  unsigned short port_ = 0;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::optional<boost::asio::steady_timer> retry_timer_;
  std::chrono::milliseconds retry_delay_{0};
  std::size_t next_worker_ = 0;
};

}  // namespace web::net
