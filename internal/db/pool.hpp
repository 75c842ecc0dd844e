#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/context/context.hpp"
#include "internal/db/canceller.hpp"
#include "internal/db/conn.hpp"
#include "internal/db/environment.hpp"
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
  int inUse = 0;
  std::int64_t waitCount = 0;          // callers that had to wait for a connection
  env::Duration waitDuration{0};       // the time they waited, in all
  std::int64_t maxIdleTimeClosed = 0;  // closed by the idle clean-up
};

// The process's pool of PostgreSQL connections: thread-safe, opening
// connections on demand under three limits (see the setters). Connections
// have no maximum lifetime. A connection found broken is closed, never handed
// out again, and a statement that never reached the server is retried on
// another connection.
//
// The open limit bounds server sessions, not just connections in hand: a
// connection given up while its statement may still run on the server stays
// counted until that statement has ended. When the server refuses a
// connection for want of slots while the pool has others open, the pool
// keeps to those for a while (kSlotCapHold) and the caller waits for one of
// them under its deadline.
class Pool {
 public:
  // Nothing connects yet; the connection string is read, with the
  // environment, each time a connection is opened.
  explicit Pool(std::string dsn, LookupEnv env = ProcessEnv());
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Most connections open at once; callers beyond it wait. 0 or below: no
  // limit. Lowers the idle limit to match when that is higher.
  void SetMaxOpenConns(std::int64_t n);
  // Most idle connections kept; surplus ones are closed. 0 or below: none
  // kept. Capped by a lower positive open limit.
  void SetMaxIdleConns(std::int64_t n);
  // Idle connections unused for this long are closed by a clean-up thread.
  // 0 or below: never.
  void SetConnMaxIdleTime(env::Duration d);

  // Runs one statement under the context: its deadline bounds the wait for
  // a connection and the statement, which is cancelled on the server when
  // the context ends first.
  std::pair<Result, errors::Error> Query(const context::Context& ctx, const char* sql,
                                         const std::vector<Param>& params = {});

  // Takes a connection, sends the empty statement ";" and returns the
  // connection as idle. A failing statement reports "driver: bad connection".
  errors::Error Ping(const context::Context& ctx);

  PoolStats Stats() const;

  // How long the pool keeps to the connections it has after the server
  // refused one more for want of slots.
  static constexpr std::chrono::seconds kSlotCapHold{10};

 private:
  struct Idle {
    std::unique_ptr<Conn> conn;
    context::Clock::time_point since;
  };
  // A caller queued for a connection; served in arrival order. A caller on
  // a request task waits without holding up its event loop.
  struct Waiter {
    task::Signal ready;
    std::unique_ptr<Conn> conn;  // a connection handed over, or
    bool mayOpen = false;        // leave to open one (counted already)
    bool done = false;
  };

  struct Outcome {
    ExecOutcome exec;
    bool acquired = false;
  };
  Outcome Run(const context::Context& ctx, const char* sql, const std::vector<Param>& params);

  std::pair<std::unique_ptr<Conn>, errors::Error> Acquire(const context::Context& ctx);
  struct Opened {
    std::unique_ptr<Conn> conn;
    errors::Error err;
    bool refusedForSlots = false;  // with others open: wait for one of them
  };
  Opened OpenCounted(const context::Context& ctx);
  void Release(std::unique_ptr<Conn> conn, bool reusable, bool unsettled, bool cancelPending);
  // With the lock held: one fewer open connection; a waiter may open one.
  void ForgetOneLocked();
  // With the lock held: whether one more connection may be opened.
  bool HasRoomLocked() const;
  // With the lock held: draining connections that have settled become idle
  // (when fit) or move into closing, to be closed once the lock is released.
  void SettleDrainingLocked(std::vector<std::unique_ptr<Conn>>& closing);
  std::size_t MaxIdleLocked() const;
  void CleanIdle();

  const std::string dsn_;
  const LookupEnv env_;
  Canceller canceller_;

  mutable std::mutex mutex_;
  std::int64_t maxOpen_ = 0;
  std::int64_t maxIdle_ = 2;
  env::Duration maxIdleTime_{0};
  int numOpen_ = 0;
  std::vector<Idle> idle_;  // most recently used last
  // Connections whose statement may still run on the server (given up with
  // no answer), or is over with its cancel request still on its way: counted
  // open, and not handed out, until they settle.
  struct Draining {
    std::unique_ptr<Conn> conn;
    bool reusable;
    bool unsettled;
    context::Clock::time_point closeAfter;  // for a cancel that never completes
  };
  std::vector<Draining> draining_;
  // A lower open limit in force until slotCapUntil_, after the server
  // refused a connection for want of slots.
  std::int64_t slotCap_ = 0;
  context::Clock::time_point slotCapUntil_{};
  std::deque<Waiter*> waiters_;
  std::int64_t waitCount_ = 0;
  env::Duration waitDuration_{0};
  std::int64_t idleClosed_ = 0;

  bool stopping_ = false;
  std::condition_variable cleanerWake_;
  std::thread cleaner_;
};

}  // namespace db
