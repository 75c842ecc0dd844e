#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/context/context.hpp"
#include "internal/task/task.hpp"
#include "internal/web/http1/output.hpp"
#include "internal/web/http1/request_parser.hpp"
#include "internal/web/net/loop.hpp"

namespace web::net {

// One client connection, served on its worker's thread.
//
// While idle it holds no buffer but a small inbox the next request is read
// into. A request is parsed into a slot of its own and handled on a task of
// the worker: in the common case the handler runs to its end at once and the
// response is written without blocking; a handler that waits (for the
// database, another thread, or a slow reader of what it streams) suspends its
// task, and the connection goes on when it ends, while the worker serves
// other connections. Only a request split across reads, or a response the
// socket cannot take at once, gets storage of its own beyond the slot.
//
// While a handler waits, the connection watches its socket: a reset, or the
// end of the client's input right after the request, means the client has
// gone, and the request's context is cancelled. A client that half-closes
// after sending further requests is waiting for their answers and is served.
//
// When the worker drains, the connection answers the requests that begin in
// the input it holds then (parsed, buffered, or in its socket), marks the
// last answer Connection: close and closes; holding none, it closes at once.
//
// Its steps are kept by job, in the order a request meets them:
// connection.cpp (its life), connection_input.cpp (reading and parsing),
// connection_budget.cpp (the request budget), request_run.cpp (the handler
// on its task) and connection_output.cpp (writing and closing).
class Connection : public std::enable_shared_from_this<Connection>,
                   public LoopLink,
                   private task::Body,
                   private http1::Output {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(Loop& loop, boost::asio::ip::tcp::socket socket, std::string_view remote_addr);
  ~Connection();

  void Start();
  void Close();
  // Called by the worker's sweep: closes the connection if its current
  // phase has outlived its deadline.
  void CloseIfExpired(Clock::time_point now);
  // Called when the worker drains, once what the connection had already
  // read is taken in: notes the input it holds, and closes it when it holds
  // none and is between requests.
  void OnDrain();
  // Cancels the context of the request being handled, if any.
  void CancelRequest();

 private:
  enum class Phase : unsigned char { kIdle, kReading, kHandling, kWriting, kLingering, kClosed };
  // What a step of the connection leaves to happen next.
  enum class Next : unsigned char {
    kGoOn,   // done: reading and parsing go on at once
    kLater,  // the connection goes on later, from a completion: a write
             // being finished, a handler that waits, a turn given to others
    kStop,   // the connection has closed, is closing after a refusal,
             // lingers, or was taken over
  };

  // connection.cpp: its life.
  // Every change of phase goes through here: the worker counts the idle.
  void SetPhase(Phase phase);
  // Whether the response now decided on may keep the connection alive: always
  // unless the worker drains; then only while input the connection held when
  // the drain began (buffered holds what is read and not yet parsed) is still
  // to be answered.
  bool MayKeepAlive(std::string_view buffered);
  // Draining, between requests, with nothing left to answer.
  bool DrainedOut();

  // connection_input.cpp: reading and parsing.
  void WaitReadable();
  void OnRead(const boost::system::error_code& ec, std::size_t n);
  void ReadLoop();
  // Lets the other connections of the worker run, then goes on with what
  // was buffered and with reading.
  void Yield();
  void Resume();
  // Takes n bytes just read.
  Next Consume(const char* data, std::size_t n);
  // Parses and serves what [data, data+size) holds.
  Next Feed(const char* data, std::size_t size);
  void KeepUnparsed(const char* data, std::size_t size);
  void ReleaseSlot();

  // connection_budget.cpp: the worker's request budget.
  // The request bytes this connection holds between reads: unparsed input,
  // the request's head and body, its whole declared length once its head
  // is in.
  std::size_t Holding() const;
  // Brings what the connection has taken from the worker's request budget
  // to holding; false, changing nothing, when more is needed and does not
  // fit. With force it is taken all the same: for a request already handed
  // to its handler, or bytes let go of.
  bool Account(std::size_t holding, bool force);
  // After a turn of parsing that ended with next: takes what the connection
  // now holds from the budget, or refuses the request being read when that
  // does not fit.
  Next Hold(Next next);
  void RefuseOverBudget(std::size_t holding);

  // request_run.cpp: one request, handled on a task of the worker.
  Next Serve(http1::RequestParser& parser, std::string_view leftover);
  // The handler, on the request's task.
  void Run() override;
  // The task ended after waiting: the connection goes on.
  void Done() override;
  // Applies what the handler's run ended with.
  Next Settle();
  // Watches for the client's departure while a handler waits.
  void WatchDeparture();
  void OnReadableWhileHandling(const boost::system::error_code& ec);

  // connection_output.cpp: writing, and closing.
  void Refuse(http1::Refusal why);
  // Sends out: kGoOn when it all went at once, kLater while the rest is
  // written asynchronously, kStop when the connection failed.
  Next Send(std::string_view out);
  void OnWritten(const boost::system::error_code& ec);
  // Sends out from the request's task, which waits for the socket as needed
  // until the write deadline; for interim and streamed responses. False on
  // failure.
  bool SendWaiting(std::string_view out) override;
  // The response writer's view of MayKeepAlive.
  bool MayKeepAlive() override { return MayKeepAlive(unparsed_); }
  // Where reading goes on after a write: the request's own read deadline
  // while one is being read, else the idle timeout.
  void ContinueReading();
  void LingerClose();
  // Reads and drops what the client still sends while lingering.
  void DiscardInput();

  Loop& loop_;
  boost::asio::ip::tcp::socket socket_;
  Phase phase_ = Phase::kIdle;
  bool first_request_ = true;
  bool close_after_write_ = false;
  // How the last handler run ended.
  enum class Outcome : unsigned char { kSent, kWriting, kAbort };

  Clock::time_point deadline_;
  Clock::time_point read_deadline_;
  Clock::time_point write_deadline_;
  Outcome outcome_ = Outcome::kSent;
  bool keep_alive_ = true;  // of the request being handled
  bool watching_ = false;   // for the client's departure
  // Bytes of input taken by the parser, and blank lines skipped; once the
  // worker drains, how far the input held then reaches.
  static constexpr std::uint64_t kNoHorizon = ~std::uint64_t{0};
  std::uint64_t consumed_ = 0;
  std::uint64_t drain_horizon_ = kNoHorizon;
  // The context of the request being handled, on its task's stack; set
  // while the handler runs or waits.
  context::WithCancel* request_ctx_ = nullptr;
  // Bytes read past the request being handled, for a handler that takes the
  // connection over: in the read buffer, or in pending_in_ once it waited.
  std::string_view unparsed_;
  // Keeps the connection alive while its handler waits on a task.
  std::shared_ptr<Connection> self_;
  std::unique_ptr<http1::RequestSlot> slot_;    // a request in progress across reads
  std::optional<http1::RequestParser> parser_;  // its parser
  std::string pending_in_;                      // bytes not yet parsed
  std::string pending_out_;                     // bytes not yet sent
  std::size_t held_ = 0;                        // taken from the request budget
  // Work done since this connection last got its turn on the loop; a client
  // that keeps its socket full is served in bounded turns.
  static constexpr unsigned kTurnRequests = 16;
  static constexpr unsigned kTurnReads = 4;
  unsigned turn_requests_ = 0;
  unsigned char remote_len_ = 0;
  char remote_[Request::kMaxRemoteAddr];
  static constexpr std::size_t kInbox = 512;
  char inbox_[kInbox];
};

}  // namespace web::net
