#include "internal/db/pool.hpp"

#include <algorithm>

#include "internal/db/options.hpp"

namespace db {

namespace {
using Clock = context::Clock;
using namespace std::chrono_literals;

constexpr auto kWaitSlice = 50ms;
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

void Pool::ForgetOneLocked() {
  --numOpen_;
  if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    ++numOpen_;
    w->mayOpen = true;
    w->done = true;
    w->ready.Notify();
  }
}

std::pair<std::unique_ptr<Conn>, errors::Error> Pool::OpenCounted(const context::Context& ctx) {
  auto [options, err] = ResolveOptions(dsn_, env_);
  std::unique_ptr<Conn> conn;
  if (!err) std::tie(conn, err) = Conn::Open(ctx, options, canceller_);
  if (err) {
    std::lock_guard lock(mutex_);
    ForgetOneLocked();
  }
  return {std::move(conn), err};
}

std::pair<std::unique_ptr<Conn>, errors::Error> Pool::Acquire(const context::Context& ctx) {
  if (ctx.Done()) return {nullptr, ContextError(ctx)};
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.back().conn);
      idle_.pop_back();
      lock.unlock();
      if (conn->Alive()) return {std::move(conn), errors::Error{}};
      conn.reset();
      lock.lock();
      ForgetOneLocked();
      continue;
    }
    if (maxOpen_ <= 0 || numOpen_ < maxOpen_) {
      ++numOpen_;
      lock.unlock();
      return OpenCounted(ctx);
    }

    Waiter w;
    waiters_.push_back(&w);
    ++waitCount_;
    const auto deadline = ctx.Deadline().value_or(Clock::time_point::max());
    const auto wait_start = Clock::now();
    while (!w.done) {
      if (ctx.Done() || task::Interrupted()) {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
        waitDuration_ += Clock::now() - wait_start;
        return {nullptr, ContextError(ctx)};
      }
      auto now = Clock::now();
      w.ready.WaitUntil(lock, deadline - now < kWaitSlice ? deadline : now + kWaitSlice);
    }
    waitDuration_ += Clock::now() - wait_start;
    lock.unlock();
    if (w.conn) return {std::move(w.conn), errors::Error{}};
    return OpenCounted(ctx);
  }
}

void Pool::Release(std::unique_ptr<Conn> conn, bool reusable) {
  std::unique_lock lock(mutex_);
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
    Release(std::move(conn), reusable);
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
