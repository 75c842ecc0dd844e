#include "internal/db/pool.hpp"

#include <algorithm>

#include "internal/db/connect_error.hpp"
#include "internal/db/options.hpp"
#include "internal/logs/line_writer.hpp"

namespace db {

namespace {
using Clock = context::Clock;
using namespace std::chrono_literals;

constexpr auto kWaitSlice = 50ms;
// How long a connection whose statement is over may wait for its cancel
// request to complete before it is closed instead of reused.
constexpr auto kCancelSettle = 5s;
// Retries of a statement whose connection broke before it was sent.
constexpr int kMaxRetries = 3;

errors::Error ContextError(const context::Context& ctx) {
  auto err = ctx.Err();
  if (err.empty()) err = task::Interrupted() ? context::kCanceled : context::kDeadlineExceeded;
  return errors::Error(std::string(err));
}
}  // namespace

Pool::Pool(std::string dsn, LookupEnv env) : dsn_(std::move(dsn)), env_(std::move(env)) {}

Pool::~Pool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cleanerWake_.notify_all();
  if (cleaner_.joinable()) cleaner_.join();
}

void Pool::SetMaxOpenConns(std::int64_t n) {
  std::vector<Idle> surplus;
  {
    std::lock_guard lock(mutex_);
    maxOpen_ = n;
    if (n > 0 && n < maxIdle_) maxIdle_ = n;
    while (idle_.size() > MaxIdleLocked()) {
      surplus.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
      ForgetOneLocked();
    }
  }
}

void Pool::SetMaxIdleConns(std::int64_t n) {
  std::vector<Idle> surplus;  // closed after the lock is released
  {
    std::lock_guard lock(mutex_);
    maxIdle_ = n > 0 ? n : 0;
    if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
    while (idle_.size() > MaxIdleLocked()) {
      surplus.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
      ForgetOneLocked();
    }
  }
}

void Pool::SetConnMaxIdleTime(env::Duration d) {
  {
    std::lock_guard lock(mutex_);
    maxIdleTime_ = d;
    if (d <= env::Duration::zero() || cleaner_.joinable()) {
      cleanerWake_.notify_all();
      return;
    }
  }
  cleaner_ = std::thread([this] { CleanIdle(); });
}

std::size_t Pool::MaxIdleLocked() const {
  return static_cast<std::size_t>(std::max<std::int64_t>(maxIdle_, 0));
}

void Pool::CleanIdle() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    auto interval = maxIdleTime_ > env::Duration::zero()
                        ? std::clamp<Clock::duration>(maxIdleTime_ / 2, 5ms, 1s)
                        : Clock::duration(1s);
    cleanerWake_.wait_for(lock, interval);
    if (stopping_ || maxIdleTime_ <= env::Duration::zero()) continue;
    auto cutoff = Clock::now() - maxIdleTime_;
    std::vector<Idle> expired;
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (it->since <= cutoff) {
        expired.push_back(std::move(*it));
        it = idle_.erase(it);
        ForgetOneLocked();
        ++idleClosed_;
      } else {
        ++it;
      }
    }
    if (expired.empty()) continue;
    lock.unlock();
    expired.clear();  // closes them
    lock.lock();
  }
}

bool Pool::HasRoomLocked() const {
  std::int64_t limit = maxOpen_;
  if (slotCap_ > 0 && Clock::now() < slotCapUntil_) {
    limit = limit > 0 ? std::min(limit, slotCap_) : slotCap_;
  }
  return limit <= 0 || numOpen_ < limit;
}

void Pool::SettleDrainingLocked(std::vector<std::unique_ptr<Conn>>& closing) {
  const auto now = Clock::now();
  for (auto it = draining_.begin(); it != draining_.end();) {
    bool settled = it->conn->Settled();
    // A finished statement whose cancel never completes: closing the
    // connection ends its idle session, and any late signal with it.
    if (!settled && !it->unsettled && now >= it->closeAfter) {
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
    } else if (it->reusable && idle_.size() < MaxIdleLocked() && !stopping_) {
      idle_.push_back({std::move(it->conn), now});
    } else {
      closing.push_back(std::move(it->conn));
      ForgetOneLocked();
    }
    it = draining_.erase(it);
  }
}

void Pool::ForgetOneLocked() {
  --numOpen_;
  if (!waiters_.empty() && HasRoomLocked()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    ++numOpen_;
    w->mayOpen = true;
    w->done = true;
    w->ready.Notify();
  }
}

Pool::Opened Pool::OpenCounted(const context::Context& ctx) {
  auto [options, err] = ResolveOptions(dsn_, env_);
  Opened out;
  if (!err) std::tie(out.conn, err) = Conn::Open(ctx, options, canceller_);
  if (!err) return out;
  std::lock_guard lock(mutex_);
  if (RefusedForWantOfSlots(err.Message()) && numOpen_ > 1 && !ctx.Done()) {
    // The server's own limit is below ours (or shared with other clients):
    // asking again at once would be refused again, so the pool keeps to the
    // connections it has, and the caller waits for one of them.
    const bool in_force = slotCap_ > 0 && Clock::now() < slotCapUntil_;
    slotCap_ = in_force ? std::min<std::int64_t>(slotCap_, numOpen_ - 1) : numOpen_ - 1;
    slotCapUntil_ = Clock::now() + kSlotCapHold;
    if (!in_force) {
      logs::Process().Printf(
          "database: server refused a connection for want of slots; keeping to %lld "
          "connections for %llds",
          static_cast<long long>(slotCap_), static_cast<long long>(kSlotCapHold.count()));
    }
    out.refusedForSlots = true;
  }
  ForgetOneLocked();
  out.err = err;
  return out;
}

std::pair<std::unique_ptr<Conn>, errors::Error> Pool::Acquire(const context::Context& ctx) {
  if (ctx.Done()) return {nullptr, ContextError(ctx)};
  std::vector<std::unique_ptr<Conn>> closing;  // closed with the lock released
  bool waited = false;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!draining_.empty()) SettleDrainingLocked(closing);
    if (!idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.back().conn);
      idle_.pop_back();
      lock.unlock();
      closing.clear();
      if (conn->Alive()) return {std::move(conn), errors::Error{}};
      conn.reset();
      lock.lock();
      ForgetOneLocked();
      continue;
    }
    bool may_open = HasRoomLocked();
    if (may_open) {
      ++numOpen_;
    } else {
      Waiter w;
      waiters_.push_back(&w);
      if (!waited) ++waitCount_;  // once per caller, however often it queues
      waited = true;
      const auto deadline = ctx.Deadline().value_or(Clock::time_point::max());
      const auto wait_start = Clock::now();
      while (!w.done) {
        if (ctx.Done() || task::Interrupted()) {
          waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
          waitDuration_ += Clock::now() - wait_start;
          lock.unlock();
          return {nullptr, ContextError(ctx)};
        }
        auto now = Clock::now();
        w.ready.WaitUntil(lock, deadline - now < kWaitSlice ? deadline : now + kWaitSlice);
        if (w.done) break;
        // Room may come without a hand-over: a draining connection settles,
        // or a lowered limit lapses.
        if (!draining_.empty()) SettleDrainingLocked(closing);
        if (!w.done && waiters_.front() == &w && (!idle_.empty() || HasRoomLocked())) {
          waiters_.pop_front();
          break;  // to take that connection or room, as a new caller would
        }
      }
      waitDuration_ += Clock::now() - wait_start;
      if (!w.done) continue;
      if (w.conn) {
        lock.unlock();
        return {std::move(w.conn), errors::Error{}};
      }
    }
    lock.unlock();
    closing.clear();
    Opened opened = OpenCounted(ctx);
    if (!opened.refusedForSlots) return {std::move(opened.conn), opened.err};
    lock.lock();
  }
}

void Pool::Release(std::unique_ptr<Conn> conn, bool reusable, bool unsettled, bool cancelPending) {
  std::unique_lock lock(mutex_);
  if (unsettled || cancelPending) {
    // Still counted: its session is busy, or may yet be hit by its cancel.
    draining_.push_back(
        {std::move(conn), reusable && !unsettled, unsettled, Clock::now() + kCancelSettle});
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
  if (reusable && idle_.size() < MaxIdleLocked() && !stopping_) {
    idle_.push_back({std::move(conn), Clock::now()});
    return;
  }
  ForgetOneLocked();
  lock.unlock();
  conn.reset();
}

Pool::Outcome Pool::Run(const context::Context& ctx, const char* sql,
                        const std::vector<Param>& params) {
  for (int attempt = 0;; ++attempt) {
    auto [conn, err] = Acquire(ctx);
    if (err) return {ExecOutcome{Result(), err}, false};
    ExecOutcome out = conn->Exec(ctx, canceller_, sql, params);
    bool retry = out.broken && !out.sent && attempt < kMaxRetries && !ctx.Done();
    bool reusable = !out.broken && conn->Idle();
    Release(std::move(conn), reusable, out.unsettled, out.cancelPending);
    if (!retry) return {std::move(out), true};
  }
}

std::pair<Result, errors::Error> Pool::Query(const context::Context& ctx, const char* sql,
                                             const std::vector<Param>& params) {
  Outcome out = Run(ctx, sql, params);
  return {std::move(out.exec.result), out.exec.err};
}

errors::Error Pool::Ping(const context::Context& ctx) {
  Outcome out = Run(ctx, ";", {});
  if (out.exec.err && out.acquired) return errors::Error("driver: bad connection");
  return out.exec.err;
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mutex_);
  PoolStats s;
  s.open = numOpen_;
  s.idle = static_cast<int>(idle_.size());
  s.inUse = numOpen_ - s.idle;
  s.waitCount = waitCount_;
  s.waitDuration = waitDuration_;
  s.maxIdleTimeClosed = idleClosed_;
  return s;
}

}  // namespace db
