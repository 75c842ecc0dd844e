#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/context/context.hpp"
#include "internal/db/canceller.hpp"
#include "internal/db/options.hpp"
#include "internal/db/param.hpp"
#include "internal/db/result.hpp"
#include "internal/errors/error.hpp"
#include "internal/task/fd_waiter.hpp"

namespace db {

// Whether a pool's connections prepare their statements: on unless the
// connection string turns it off, and turned off for good once the server
// is seen to lose a statement between two transactions, as a pooler in
// transaction mode does when it moves a client to another server connection.
class StatementCache {
 public:
  bool On() const { return on_.load(std::memory_order_relaxed); }
  // Turns it off; true for the one call that did.
  bool TurnOff() { return on_.exchange(false, std::memory_order_relaxed); }

 private:
  std::atomic<bool> on_{true};
};

// How a statement ended on a connection.
struct ExecOutcome {
  Result result;
  errors::Error err;
  // The connection can no longer be used and must be closed.
  bool broken = false;
  // The statement fully reached the server, so it may have run: a broken
  // connection is only worth retrying elsewhere when this is false.
  bool sent = false;
  // Broken while the statement may still be running on the server (no
  // answer came, even to its cancel): the server session lives on until it
  // ends, so the connection must stay counted until it has settled.
  bool unsettled = false;
  // The statement is over, but the cancel sent for it has not completed
  // yet: the connection may be reused only once Settled.
  bool cancel_pending = false;
};

// One PostgreSQL connection, driven through libpq's non-blocking calls so
// that every wait honours the caller's context: its deadline, and its
// cancellation, which wakes the wait. On a request task the socket stays
// registered with the task's loop while the connection lives.
//
// A statement with a deadline goes in one pipeline (one round trip, one
// implicit transaction) behind a set_config that the server computes from
// the deadline itself: it bounds the statement's run to the deadline, and
// refuses to let it start once the deadline has passed on the server's
// clock, however late the statement arrives. The connection never changes a
// setting of its session beyond the transaction at hand, so nothing of one
// statement's bound outlives it, whatever the server answered and whichever
// server session a pooler lends.
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Opens a connection with exactly these options. The attempt is bounded by
  // the connect timeout and by the context. Statements are prepared while
  // the options and cache (when given, shared by a pool's connections) say so.
  static errors::Result<std::unique_ptr<Conn>> Open(const context::Context& ctx,
                                                    const Options& options, Canceller& canceller,
                                                    StatementCache* cache = nullptr);

  // Runs one statement with text parameters, bounded on the server by the
  // context's deadline. When the context ends first, the statement is
  // cancelled through the canceller and the context's error returned, unless
  // the statement completed all the same; when no answer comes even then,
  // or the connection is lost once the statement was sent, the error is
  // errors::Errc::kOutcomeUnknown. The connection is fit for reuse only once
  // the cancel request has completed.
  ExecOutcome Exec(const context::Context& ctx, Canceller& canceller, const char* sql,
                   const std::vector<Param>& params);

  // Whether the connection still looks usable, judged without blocking: a
  // server that closed it (restart, idle timeout) has left an end of file or
  // an error to read.
  bool Alive();

  // After an outcome that was unsettled or had its cancel pending: whether
  // the statement has ended since (its answer read, or the connection lost)
  // and its cancel request has completed, judged without blocking.
  bool Settled();

  // Outside any transaction and with nothing pending: fit to be reused.
  bool Idle() const;

  // The loop whose waits the socket is registered with; nullptr when none.
  const task::FdRegistry* Home() const { return socket_.Home(); }

  // Most statements prepared on one connection; others run unnamed.
  static constexpr std::size_t kMaxPrepared = 256;

 private:
  Conn(PGconn* conn, bool prepare, StatementCache* cache);

  ExecOutcome Exec(const context::Context& ctx, Canceller& canceller, const char* sql,
                   const std::vector<Param>& params, bool may_prepare);

  // The server-side bound sent in front of a statement.
  struct Bound {
    const char* sql = nullptr;  // nullptr: none
    // Its parameters, as text: the deadline on the wall clock, in seconds
    // since the epoch, and the time left, in milliseconds; none for a reset.
    // Kept inline: a bound is made for every statement.
    char deadline[24] = {};
    char left[16] = {};
    int values = 0;
    // When the server ends the statement by itself; min(): never.
    context::Clock::time_point ends = context::Clock::time_point::min();
  };
  Bound BoundFor(const context::Context& ctx) const;
  bool Preparing() const { return prepare_ && (cache_ == nullptr || cache_->On()); }
  // Waits for the socket (see task::FdWaiter::Wait).
  int WaitSocket(short events, context::Clock::time_point until, const context::Context& ctx);
  // Sends one command through send(), behind the bound when it has one (by
  // the front's prepared name when given), and reads its results under the
  // context, cancelling it on the server when the context ends first.
  template <class Send>
  ExecOutcome Roundtrip(const context::Context& ctx, Canceller& canceller, const Bound& bound,
                        const std::string* front, Send&& send);
  // Sends the bound's set_config (by the front's prepared name when given);
  // libpq's result: 0 when it could not be sent.
  int SendBound(const Bound& bound, const std::string* front);
  // The name of sql prepared on this connection, preparing it first when
  // it is new (else reused is set); nullptr when it is to run unnamed.
  const std::string* Prepared(const context::Context& ctx, Canceller& canceller, const char* sql,
                              int params, ExecOutcome& failed, bool& reused);
  void ForgetPrepared();
  // The server has been seen to lose this connection's statements.
  void StatementsLost();

  PGconn* conn_;
  task::FdWaiter socket_;
  bool running_ = false;  // given up with its statement unanswered
  std::shared_ptr<CancelTicket> pending_cancel_;
  // Statements are prepared once per connection and then only bound and
  // executed, which spares the server parsing and planning them on every
  // call. Off behind a pooler that moves clients between server connections.
  const bool prepare_;
  StatementCache* const cache_;
  // Names begin with a prefix drawn at random for each connection, so that
  // behind a pooler that shares server sessions, no name of ours can ever
  // stand for another client's statement, nor another's for ours.
  std::string name_prefix_;
  // SQL text -> name, looked up by the caller's text without a copy.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>()(text);
    }
  };
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> prepared_;
  std::uint64_t statements_made_ = 0;
  // The bound sent in front of the last prepared statement, and its name.
  const char* last_front_sql_ = nullptr;
  const std::string* last_front_ = nullptr;
  int syncs_left_ = 0;  // of the pipeline being read
};

}  // namespace db
