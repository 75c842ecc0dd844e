#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Opens a connection with exactly these options. The attempt is bounded by
  // the connect timeout and by the context.
  static errors::Result<std::unique_ptr<Conn>> Open(const context::Context& ctx,
                                                    const Options& options, Canceller& canceller);

  // Runs one statement with text parameters. When the context has a
  // deadline, the server is told to end the statement at it as well. When
  // the context ends first, the statement is cancelled through the
  // canceller and the context's error returned, unless the statement
  // completed all the same; the connection is fit for reuse only once the
  // cancel request has completed.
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
  Conn(PGconn* conn, bool prepare) : conn_(conn), prepare_(prepare) {}

  ExecOutcome Exec(const context::Context& ctx, Canceller& canceller, const char* sql,
                   const std::vector<Param>& params, bool prepare);
  // The server-side bound of one statement.
  struct Bound {
    const char* sql = nullptr;  // the set_config sent in front of it; nullptr: none
    std::string value;          // its parameter; empty: it takes none
    // When the server ends the statement by itself; min(): never.
    context::Clock::time_point ends = context::Clock::time_point::min();
    // Set for the session, on its own before the statement; else for the
    // statement's transaction only, in one pipeline with it (behind a
    // pooler, or inside a transaction block).
    bool session_wide = false;
    // The session's statement_timeout once it has run; nullopt: its default.
    std::optional<std::chrono::milliseconds> session;
  };
  Bound BoundFor(const context::Context& ctx) const;
  // Waits for the socket (see task::FdWaiter::Wait).
  int WaitSocket(short events, context::Clock::time_point until, const context::Context& ctx);
  // Sends one command through send(), after the bound when it has one to
  // set (by the front's prepared name when given), and reads its results
  // under the context, cancelling it on the server when the context ends
  // first.
  template <class Send>
  ExecOutcome Roundtrip(const context::Context& ctx, Canceller& canceller, const Bound& bound,
                        const std::string* front, Send&& send);
  // Sends the bound's set_config (by the front's prepared name when given);
  // libpq's result: 0 when it could not be sent.
  int SendBound(const Bound& bound, const std::string* front);
  // Runs the set_config of a session-wide bound alone (by the front's
  // prepared name when given).
  ExecOutcome SetSessionBound(const context::Context& ctx, Canceller& canceller, const Bound& bound,
                              const std::string* front);
  // The name of sql prepared on this connection, preparing it first when
  // it is new; nullptr when it is to run unnamed.
  const std::string* Prepared(const context::Context& ctx, Canceller& canceller, const char* sql,
                              int params, ExecOutcome& failed);

  PGconn* conn_;
  task::FdWaiter socket_;
  bool running_ = false;  // given up with its statement unanswered
  std::shared_ptr<CancelTicket> pending_cancel_;
  // Statements are prepared once per connection and then only bound and
  // executed, which spares the server parsing and planning them on every
  // call. Off behind a pooler that moves clients between server connections.
  const bool prepare_;
  std::unordered_map<std::string, std::string> prepared_;  // SQL text -> name
  std::uint64_t statements_made_ = 0;
  // The statement_timeout this connection set for its session; nullopt:
  // the session's default is in force.
  std::optional<std::chrono::milliseconds> session_timeout_;
  int syncs_left_ = 0;  // of the pipeline being read
};

}  // namespace db
