#include "internal/db/pool.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "internal/db/connect_error.hpp"
#include "internal/db/options.hpp"
#include "internal/db/sqlstate.hpp"
#include "internal/logs/line_writer.hpp"

namespace db {

namespace {
using Clock = context::Clock;
using namespace std::chrono_literals;

// How often the maintenance, and a caller waiting for a connection, look at
// connections settling (their statement's end or their cancel's completion
// comes with no wake-up of its own) while there are any.
constexpr auto kSettleCheck = 20ms;
// How long a connection whose statement is over may wait for its cancel
// request to complete before it is closed instead of reused.
constexpr auto kCancelSettle = 5s;
// Retries of a statement whose connection broke before it was sent.
constexpr int kMaxRetries = 3;

errors::Error ContextError(const context::Context& ctx) {
  if (ctx.Done()) return errors::Error(ctx.Code());
  return errors::Error(task::Interrupted() ? errors::Errc::kCanceled
                                           : errors::Errc::kDeadlineExceeded);
}
}  // namespace

Pool::Pool(std::string dsn, PoolOptions options, LookupEnv env)
    : dsn_(std::move(dsn)),
      env_(std::move(env)),
      max_open_(options.max_open_conns),
      // The open limit caps the idle limit.
      max_idle_(options.max_open_conns > 0
                    ? std::clamp<std::int64_t>(options.max_idle_conns, 0, options.max_open_conns)
                    : std::max<std::int64_t>(options.max_idle_conns, 0)),
      max_idle_time_(options.max_idle_time) {}

Pool::~Pool() = default;

const errors::Result<Options>& Pool::ResolvedOptions() {
  std::call_once(resolved_once_, [this] { resolved_ = ResolveOptions(dsn_, env_); });
  return resolved_;
}

std::size_t Pool::MaxIdleLocked() const {
  return static_cast<std::size_t>(max_idle_);
}

Clock::duration Pool::NextRoundLocked() const {
  Clock::duration interval = 1s;
  if (max_idle_time_ > env::Duration::zero()) {
    interval = std::clamp<Clock::duration>(max_idle_time_ / 2, 5ms, 1s);
  }
  if (!draining_.empty()) interval = std::min<Clock::duration>(interval, kSettleCheck);
  return interval;
}

void Pool::OnMaintenanceDue(std::function<void()> due) {
  std::lock_guard lock(mutex_);
  maintenance_due_ = std::move(due);
}

Clock::duration Pool::Maintain() {
  // Closed once the lock is released.
  std::vector<std::unique_ptr<Conn>> closing;
  std::vector<Idle> expired;
  std::lock_guard lock(mutex_);
  if (!draining_.empty()) SettleDrainingLocked(closing);
  LetWaitersOpenLocked();
  if (max_idle_time_ > env::Duration::zero()) {
    auto cutoff = Clock::now() - max_idle_time_;
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (it->since <= cutoff) {
        expired.push_back(std::move(*it));
        it = idle_.erase(it);
        ForgetOneLocked();
        ++idle_closed_;
      } else {
        ++it;
      }
    }
  }
  return NextRoundLocked();
}

PoolMaintenance::PoolMaintenance(boost::asio::any_io_executor loop, Pool& pool)
    : pool_(pool), timer_(loop) {
  // A round at once, which arms the timer for the next; from the loop's
  // thread, the only one that touches the timer.
  boost::asio::post(loop, [this] { Round(); });
  pool_.OnMaintenanceDue([this] { boost::asio::post(timer_.get_executor(), [this] { Round(); }); });
}

PoolMaintenance::~PoolMaintenance() {
  // Once this returns no call of the pool's posts a round any more.
  pool_.OnMaintenanceDue({});
}

void PoolMaintenance::Round() {
  // Setting the expiry cancels the wait armed before, whose handler then
  // does nothing.
  timer_.expires_after(pool_.Maintain());
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) Round();
  });
}

bool Pool::HasRoomLocked() const {
  std::int64_t limit = max_open_;
  if (slot_cap_ > 0 && Clock::now() < slot_cap_until_) {
    limit = limit > 0 ? std::min(limit, slot_cap_) : slot_cap_;
  }
  return limit <= 0 || num_open_ < limit;
}

void Pool::SettleDrainingLocked(std::vector<std::unique_ptr<Conn>>& closing) {
  const auto now = Clock::now();
  for (auto it = draining_.begin(); it != draining_.end();) {
    bool settled = it->conn->Settled();
    // A finished statement whose cancel never completes: closing the
    // connection ends its idle session, and any late signal with it.
    if (!settled && !it->unsettled && now >= it->close_after) {
      it->reusable = false;
      settled = true;
    }
    if (!settled) {
      ++it;
      continue;
    }
    if (it->reusable && !waiters_.empty()) {
      Waiter* w = waiters_.front();
      waiters_.pop_front();
      w->conn = std::move(it->conn);
      w->done = true;
      w->ready.Notify();
    } else if (it->reusable && idle_.size() < MaxIdleLocked()) {
      idle_.push_back({std::move(it->conn), now});
    } else {
      closing.push_back(std::move(it->conn));
      ForgetOneLocked();
    }
    it = draining_.erase(it);
  }
}

void Pool::ForgetOneLocked() {
  --num_open_;
  LetWaitersOpenLocked();
}

void Pool::LetWaitersOpenLocked() {
  while (!waiters_.empty() && HasRoomLocked()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    ++num_open_;
    w->done = true;
    w->ready.Notify();
  }
}

Pool::Opened Pool::OpenCounted(const context::Context& ctx) {
  const auto& options = ResolvedOptions();
  Opened out{options ? Conn::Open(ctx, *options, canceller_, &statements_) : options.error()};
  if (out.conn) return out;
  std::lock_guard lock(mutex_);
  if (out.conn.error().Code() == Sqlstate::kTooManyConnections && num_open_ > 1 && !ctx.Done()) {
    // The server's own limit is below ours (or shared with other clients):
    // asking again at once would be refused again, so the pool keeps to the
    // connections it has, and the caller waits for one of them.
    const bool in_force = slot_cap_ > 0 && Clock::now() < slot_cap_until_;
    slot_cap_ = in_force ? std::min<std::int64_t>(slot_cap_, num_open_ - 1) : num_open_ - 1;
    slot_cap_until_ = Clock::now() + kSlotCapHold;
    if (!in_force) {
      logs::Process().Printf(
          "database: server refused a connection for want of slots; keeping to %lld "
          "connections for %llds",
          static_cast<long long>(slot_cap_), static_cast<long long>(kSlotCapHold.count()));
    }
    out.refused_for_slots = true;
  }
  ForgetOneLocked();
  return out;
}

errors::Result<std::unique_ptr<Conn>> Pool::Take(const context::Context& ctx) {
  if (ctx.Done()) return ContextError(ctx);
  // The loop of the task asking: its own connections are registered with
  // it already.
  const task::FdRegistry* here =
      task::Task::Current() ? task::Task::Current()->Fds().get() : nullptr;
  std::vector<std::unique_ptr<Conn>> closing;  // closed with the lock released
  bool waited = false;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!draining_.empty()) SettleDrainingLocked(closing);
    if (!idle_.empty()) {
      auto chosen = std::prev(idle_.end());
      if (here != nullptr && chosen->conn->Home() != here) {
        auto mine = std::find_if(idle_.rbegin(), idle_.rend(),
                                 [here](const Idle& i) { return i.conn->Home() == here; });
        if (mine != idle_.rend()) chosen = std::prev(mine.base());
      }
      std::unique_ptr<Conn> conn = std::move(chosen->conn);
      idle_.erase(chosen);
      lock.unlock();
      closing.clear();
      if (conn->Alive()) return conn;
      conn.reset();
      lock.lock();
      ForgetOneLocked();
      continue;
    }
    bool may_open = HasRoomLocked();
    if (may_open) {
      ++num_open_;
    } else {
      Waiter w;
      waiters_.push_back(&w);
      if (!waited) ++wait_count_;  // once per caller, however often it queues
      waited = true;
      const auto deadline = ctx.Deadline().When();
      const auto wait_start = Clock::now();
      while (!w.done) {
        if (ctx.Done() || task::Interrupted()) {
          waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
          wait_duration_ += Clock::now() - wait_start;
          lock.unlock();
          return ContextError(ctx);
        }
        // Woken by a hand-over, the deadline, a cancellation, or the end
        // of a lowered limit, which may leave room for several waiters.
        auto until = deadline;
        if (slot_cap_ > 0 && Clock::now() < slot_cap_until_)
          until = std::min(until, slot_cap_until_);
        // A connection settling (its statement's end, its cancel's
        // completion) has no wake-up of its own: while there is one, it is
        // looked at again soon, so that a pool nobody maintains still hands
        // it on.
        if (!draining_.empty()) until = std::min(until, Clock::now() + kSettleCheck);
        w.ready.WaitUntil(lock, until, ctx);
        if (!w.done && !draining_.empty()) SettleDrainingLocked(closing);
        if (!w.done) LetWaitersOpenLocked();
      }
      wait_duration_ += Clock::now() - wait_start;
      if (w.conn) {
        lock.unlock();
        return std::move(w.conn);
      }
    }
    lock.unlock();
    closing.clear();
    Opened opened = OpenCounted(ctx);
    if (!opened.refused_for_slots) return std::move(opened.conn);
    lock.lock();
  }
}

void Pool::GiveBack(std::unique_ptr<Conn> conn, bool reusable, bool unsettled,
                    bool cancel_pending) {
  std::unique_lock lock(mutex_);
  if (unsettled || cancel_pending) {
    // Still counted: its session is busy, or may yet be hit by its cancel.
    draining_.push_back(
        {std::move(conn), reusable && !unsettled, unsettled, Clock::now() + kCancelSettle});
    if (maintenance_due_) maintenance_due_();  // to look at it within kSettleCheck
    return;
  }
  if (reusable && !waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->conn = std::move(conn);
    w->done = true;
    w->ready.Notify();
    return;
  }
  if (reusable && idle_.size() < MaxIdleLocked()) {
    idle_.push_back({std::move(conn), Clock::now()});
    return;
  }
  ForgetOneLocked();
  lock.unlock();
  conn.reset();
}

PooledConn::PooledConn(PooledConn&& other) noexcept
    : pool_(other.pool_),
      conn_(std::move(other.conn_)),
      unfit_(other.unfit_),
      broken_(other.broken_),
      unsettled_(other.unsettled_),
      cancel_pending_(other.cancel_pending_) {
  other.pool_ = nullptr;
}

PooledConn& PooledConn::operator=(PooledConn&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = other.pool_;
    conn_ = std::move(other.conn_);
    unfit_ = other.unfit_;
    broken_ = other.broken_;
    unsettled_ = other.unsettled_;
    cancel_pending_ = other.cancel_pending_;
    other.pool_ = nullptr;
  }
  return *this;
}

void PooledConn::Release() {
  if (!conn_) return;
  // Inside a transaction (a statement failed or the caller left early) the
  // session is not fit for another caller.
  bool reusable = !broken_ && conn_->Idle();
  pool_->GiveBack(std::move(conn_), reusable, unsettled_, cancel_pending_);
  pool_ = nullptr;
}

ExecOutcome PooledConn::Exec(const context::Context& ctx, const char* sql,
                             const std::vector<Param>& params) {
  ExecOutcome out;
  if (!conn_ || unfit_) {
    out.err = errors::Error(errors::Errc::kBadConnection);
    return out;
  }
  out = conn_->Exec(ctx, pool_->canceller_, sql, params);
  broken_ = broken_ || out.broken;
  unsettled_ = unsettled_ || out.unsettled;
  cancel_pending_ = cancel_pending_ || out.cancel_pending;
  unfit_ = broken_ || unsettled_ || cancel_pending_;
  return out;
}

errors::Result<Result> PooledConn::Query(const context::Context& ctx, const char* sql,
                                         const std::vector<Param>& params) {
  ExecOutcome out = Exec(ctx, sql, params);
  if (out.err) return out.err;
  return std::move(out.result);
}

errors::Result<PooledConn> Pool::Acquire(const context::Context& ctx) {
  auto conn = Take(ctx);
  if (!conn) return conn.error();
  return PooledConn(this, std::move(*conn));
}

Pool::Outcome Pool::Run(const context::Context& ctx, const char* sql,
                        const std::vector<Param>& params) {
  for (int attempt = 0;; ++attempt) {
    auto conn = Acquire(ctx);
    if (!conn) return {ExecOutcome{Result(), conn.error()}, false};
    ExecOutcome out;
    if (!conn->conn_->Idle()) {
      // A session inside a transaction it was not asked to open (a pooler
      // that began one on its own): closed unused, and another tried.
      conn->broken_ = true;
      out.broken = true;
      out.err = errors::Error(errors::Errc::kBadConnection);
    } else {
      out = conn->Exec(ctx, sql, params);
      if (!out.broken && !conn->conn_->Idle()) {
        // The statement ran inside a transaction that is still open, so it
        // has not committed, whatever it answered: the caller is told so,
        // and the session is closed, which rolls the transaction back.
        conn->broken_ = true;
        out.result = Result();
        out.err = errors::Error(
            errors::Errc::kStatementFailed,
            "not committed: the server left the statement inside an open transaction; rolled "
            "back");
      }
    }
    bool retry = out.broken && !out.sent && attempt < kMaxRetries && !ctx.Done();
    conn->Release();
    if (!retry) return {std::move(out), true};
  }
}

errors::Result<Result> Pool::Query(const context::Context& ctx, const char* sql,
                                   const std::vector<Param>& params) {
  Outcome out = Run(ctx, sql, params);
  if (out.exec.err) return out.exec.err;
  return std::move(out.exec.result);
}

errors::Error Pool::Ping(const context::Context& ctx) {
  Outcome out = Run(ctx, ";", {});
  if (out.exec.err && out.acquired) return errors::Error(errors::Errc::kBadConnection);
  return out.exec.err;
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mutex_);
  PoolStats s;
  s.open = num_open_;
  s.idle = static_cast<int>(idle_.size());
  s.in_use = num_open_ - s.idle;
  s.wait_count = wait_count_;
  s.wait_duration = wait_duration_;
  s.max_idle_time_closed = idle_closed_;
  return s;
}

}  // namespace db
