#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/context/context.hpp"
#include "internal/db/canceller.hpp"
#include "internal/db/conn.hpp"
#include "internal/db/environment.hpp"
#include "internal/db/options.hpp"
#include "internal/db/param.hpp"
#include "internal/db/result.hpp"
#include "internal/env/duration.hpp"
#include "internal/errors/error.hpp"
#include "internal/task/wait.hpp"

namespace db {

// Snapshot of the pool's bookkeeping.
struct PoolStats {
  int open = 0;  // idle, in use, or being opened
  int idle = 0;
  int in_use = 0;
  std::int64_t wait_count = 0;            // callers that had to wait for a connection
  env::Duration wait_duration{0};         // the time they waited, in all
  std::int64_t max_idle_time_closed = 0;  // closed by the idle clean-up
};

// The three limits of a pool.
struct PoolOptions {
  // Most connections open at once; callers beyond it wait. 0 or below: no
  // limit.
  std::int64_t max_open_conns = 0;
  // Most idle connections kept; surplus ones are closed. 0 or below: none
  // kept. A lower positive open limit caps it.
  std::int64_t max_idle_conns = 2;
  // Idle connections unused for this long are closed by the pool's
  // maintenance (see PoolMaintenance). 0 or below: never.
  env::Duration max_idle_time{0};
};

class Pool;

// A connection taken from the pool, given back when the handle goes out of
// scope (or on Release), on every path: a return, an exception, a deadline.
// Statements run on it one after another on the same server session, as a
// transaction needs. A connection given back inside a transaction, broken,
// or with a statement perhaps still running is never handed out again.
class PooledConn {
 public:
  PooledConn() = default;
  PooledConn(PooledConn&& other) noexcept;
  PooledConn& operator=(PooledConn&& other) noexcept;
  ~PooledConn() { Release(); }

  explicit operator bool() const { return conn_ != nullptr; }

  // Runs one statement under the context (see Pool::Query), never elsewhere
  // than on this connection. Once a statement has left the connection
  // unfit (broken, or cancelled with its end not yet certain), further
  // statements fail with "driver: bad connection".
  errors::Result<Result> Query(const context::Context& ctx, const char* sql,
                               const std::vector<Param>& params = {});

  // Gives the connection back now; the handle is empty afterwards.
  void Release();

 private:
  friend class Pool;
  PooledConn(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  ExecOutcome Exec(const context::Context& ctx, const char* sql, const std::vector<Param>& params);

  Pool* pool_ = nullptr;
  std::unique_ptr<Conn> conn_;
  bool unfit_ = false;  // broken, or its last statement's end uncertain
  bool broken_ = false;
  bool unsettled_ = false;
  bool cancel_pending_ = false;
};

// The process's pool of PostgreSQL connections: thread-safe, opening
// connections on demand under the three limits of its options. Connections
// have no maximum lifetime. A connection found broken is closed, never
// handed out again, and a statement that never reached the server is
// retried on another connection.
//
// The open limit bounds server sessions, not just connections in hand: a
// connection given up while its statement may still run on the server stays
// counted until that statement has ended. When the server refuses a
// connection for want of slots while the pool has others open, the pool
// keeps to those for a while (kSlotCapHold) and the caller waits for one of
// them under its deadline.
//
// A caller on a request task prefers an idle connection last used on its own
// event loop, whose socket is registered with that loop already.
//
// The pool starts no thread: its idle clean-up and the settling of
// connections whose statement or cancel is still under way happen in rounds
// of Maintain, which its owner schedules (PoolMaintenance, on an event loop).
class Pool {
 public:
  // Nothing connects yet; the connection string is read, with the
  // environment, when the first connection is opened, and kept.
  Pool(std::string dsn, PoolOptions options, LookupEnv env = ProcessEnv());
  explicit Pool(std::string dsn) : Pool(std::move(dsn), PoolOptions{}) {}
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Takes a connection under the context: its deadline bounds the wait,
  // and its cancellation ends it.
  errors::Result<PooledConn> Acquire(const context::Context& ctx);

  // Runs one statement on a connection of the pool under the context: its
  // deadline bounds the wait for a connection and the statement, which is
  // cancelled on the server when the context ends first.
  errors::Result<Result> Query(const context::Context& ctx, const char* sql,
                               const std::vector<Param>& params = {});

  // Takes a connection, sends the empty statement ";" and returns the
  // connection as idle. A failing statement reports "driver: bad connection".
  errors::Error Ping(const context::Context& ctx);

  PoolStats Stats() const;

  // One round of maintenance: closes connections idle longer than the idle
  // time, settles connections whose statement or cancel has ended (handing
  // them to waiters), and lets waiters open connections once a lowered
  // limit has lapsed. Returns how soon the next round is due. Closes
  // connections, so it belongs on a thread that may take that moment (a
  // loop that serves no requests).
  context::Clock::duration Maintain();
  // Called, with the pool's lock held and so without blocking or calling
  // the pool back, when a round is due sooner than the last one said: a
  // connection has begun to settle. Empty: nobody to tell.
  void OnMaintenanceDue(std::function<void()> due);

  // How long the pool keeps to the connections it has after the server
  // refused one more for want of slots.
  static constexpr std::chrono::seconds kSlotCapHold{10};

 private:
  friend class PooledConn;
  struct Idle {
    std::unique_ptr<Conn> conn;
    context::Clock::time_point since;
  };
  // A caller queued for a connection; served in arrival order. A caller on
  // a request task waits without holding up its event loop.
  struct Waiter {
    task::Signal ready;
    // Once done: a connection handed over, or none, which leaves the caller
    // to open one (counted already).
    std::unique_ptr<Conn> conn;
    bool done = false;
  };

  struct Outcome {
    ExecOutcome exec;
    bool acquired = false;
  };
  Outcome Run(const context::Context& ctx, const char* sql, const std::vector<Param>& params);

  errors::Result<std::unique_ptr<Conn>> Take(const context::Context& ctx);
  struct Opened {
    errors::Result<std::unique_ptr<Conn>> conn;
    bool refused_for_slots = false;  // with others open: wait for one of them
  };
  Opened OpenCounted(const context::Context& ctx);
  const errors::Result<Options>& ResolvedOptions();
  void GiveBack(std::unique_ptr<Conn> conn, bool reusable, bool unsettled, bool cancel_pending);
  // With the lock held: one fewer open connection; a waiter may open one.
  void ForgetOneLocked();
  // With the lock held: whether one more connection may be opened.
  bool HasRoomLocked() const;
  // With the lock held: waiters in turn are let open a connection while
  // there is room (after a lowered limit lapses).
  void LetWaitersOpenLocked();
  // With the lock held: draining connections that have settled become idle
  // (when fit) or move into closing, to be closed once the lock is released.
  void SettleDrainingLocked(std::vector<std::unique_ptr<Conn>>& closing);
  std::size_t MaxIdleLocked() const;
  // With the lock held: how soon the next round of Maintain is due.
  context::Clock::duration NextRoundLocked() const;

  const std::string dsn_;
  const LookupEnv env_;
  std::once_flag resolved_once_;
  errors::Result<Options> resolved_;
  Canceller canceller_;
  StatementCache statements_;

  mutable std::mutex mutex_;
  const std::int64_t max_open_;
  const std::int64_t max_idle_;
  const env::Duration max_idle_time_;
  int num_open_ = 0;
  std::vector<Idle> idle_;  // most recently used last
  // Connections whose statement may still run on the server (given up with
  // no answer), or is over with its cancel request still on its way: counted
  // open, and not handed out, until they settle.
  struct Draining {
    std::unique_ptr<Conn> conn;
    bool reusable;
    bool unsettled;
    context::Clock::time_point close_after;  // for a cancel that never completes
  };
  std::vector<Draining> draining_;
  // A lower open limit in force until slot_cap_until_, after the server
  // refused a connection for want of slots.
  std::int64_t slot_cap_ = 0;
  context::Clock::time_point slot_cap_until_{};
  std::deque<Waiter*> waiters_;
  std::int64_t wait_count_ = 0;
  env::Duration wait_duration_{0};
  std::int64_t idle_closed_ = 0;
  std::function<void()> maintenance_due_;
};

// Runs a pool's maintenance on an event loop: a timer there calls
// Pool::Maintain when each round is due, and sooner when the pool says so.
// The process's runtime keeps one on its control loop; tests that need idle
// clean-up or settling keep one on a loop of their own. The pool must
// outlive it, and it is destroyed once its loop no longer runs.
class PoolMaintenance {
 public:
  PoolMaintenance(boost::asio::any_io_executor loop, Pool& pool);
  ~PoolMaintenance();
  PoolMaintenance(const PoolMaintenance&) = delete;
  PoolMaintenance& operator=(const PoolMaintenance&) = delete;

 private:
  // On the loop.
  void Round();

  Pool& pool_;
  boost::asio::steady_timer timer_;
};

}  // namespace db
