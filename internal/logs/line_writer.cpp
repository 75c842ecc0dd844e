#include "internal/logs/line_writer.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "internal/logs/timestamp.hpp"
#include "internal/task/task.hpp"
#include "internal/text/escape.hpp"

namespace logs {

namespace {

// A batch is written at most this long after its first line was queued, or
// as soon as it holds this much.
constexpr auto kGatherTime = std::chrono::milliseconds(1);
constexpr std::size_t kGatherBytes = 64 * 1024;

}  // namespace

struct LineWriter::Waiter {
  std::optional<task::Task::Resumer> resumer;
};

LineWriter::LineWriter(int fd, Options options) : fd_(fd), options_(options) {
  thread_ = std::thread([this] { Run(); });
}

LineWriter::~LineWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    lines_.notify_one();
  }
  thread_.join();
}

void LineWriter::Write(std::string_view message) {
  char prefix[kTimestampLength];
  WriteTimestamp(prefix);
  std::string_view stamp(prefix, kTimestampLength);
  if (!options_.escape) return Enqueue(stamp, message);
  Enqueue(stamp, text::Escaped(message));
}

void LineWriter::Printf(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    Write(std::string_view(small, n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  big.resize(static_cast<size_t>(n));
  Write(big);
}

void LineWriter::WriteBlock(std::string_view text) {
  if (!text.empty()) Enqueue({}, text);
}

void LineWriter::Enqueue(std::string_view prefix, std::string_view body) {
  bool newline = body.empty() || body.back() != '\n';
  std::size_t n = prefix.size() + body.size() + (newline ? 1 : 0);
  std::unique_lock lock(mutex_);
  if (!HasRoom(n)) WaitForRoom(lock, n);
  queued_.append(prefix);
  queued_.append(body);
  if (newline) queued_.push_back('\n');
  queued_total_ += n;
  // Only a writer thread that went to sleep needs waking: while it writes,
  // the lines queued meanwhile go out with its next batch.
  if (writer_idle_) {
    writer_idle_ = false;
    lines_.notify_one();
  }
}

bool LineWriter::HasRoom(std::size_t n) const {
  std::size_t pending = queued_.size() + writing_;
  return pending == 0 || pending + n <= options_.capacity;
}

void LineWriter::WaitForRoom(std::unique_lock<std::mutex>& lock, std::size_t n) {
  while (!HasRoom(n)) {
    task::Task* t = task::Task::Current();
    if (t == nullptr) return;  // never hold up a thread that is not a task
    Waiter waiter;
    bool resumed = t->Suspend([&](task::Task::Resumer r) {
      waiter.resumer = r;
      waiters_.push_back(&waiter);
      lock.unlock();
    });
    if (!lock.owns_lock()) lock.lock();
    std::erase(waiters_, &waiter);
    // A loop shutting down ends the wait: the line is queued all the same.
    if (!resumed) return;
  }
}

std::uint64_t LineWriter::Queued() const {
  std::lock_guard lock(mutex_);
  return queued_total_;
}

bool LineWriter::WrittenThrough(std::uint64_t mark) const {
  std::lock_guard lock(mutex_);
  return written_total_ >= mark;
}

void LineWriter::Flush() {
  std::unique_lock lock(mutex_);
  std::uint64_t mark = queued_total_;
  written_.wait(lock, [&] { return written_total_ >= mark; });
}

void LineWriter::Run() {
  std::string batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    while (queued_.empty() && !stopping_) {
      writer_idle_ = true;
      lines_.wait(lock);
    }
    writer_idle_ = false;
    if (queued_.empty()) return;  // stopping, with everything written
    if (queued_.size() < kGatherBytes && !stopping_) {
      // Lets the lines of the next moment join this batch: one write and
      // one wake-up for many lines rather than for each.
      lock.unlock();
      std::this_thread::sleep_for(kGatherTime);
      lock.lock();
    }
    batch.swap(queued_);
    writing_ = batch.size();
    lock.unlock();
    WriteOut(batch);
    lock.lock();
    written_total_ += writing_;
    writing_ = 0;
    batch.clear();
    // A huge line does not keep its room for good.
    if (batch.capacity() > 2 * options_.capacity) batch.shrink_to_fit();
    for (Waiter* w : waiters_) w->resumer->Post();
    waiters_.clear();
    written_.notify_all();
  }
}

void LineWriter::WriteOut(std::string_view batch) {
  while (!batch.empty()) {
    ssize_t n = ::write(fd_, batch.data(), batch.size());
    if (n >= 0) {
      batch.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A descriptor left non-blocking by whoever opened it: this thread
      // may wait for it.
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return;  // Nowhere left to report a failing log.
  }
}

namespace {

// Never destroyed, so that lines can be written while the process exits;
// an exit through exit() or main's return writes out what is queued first.
LineWriter& Standing(int fd, LineWriter::Options options, void (*flush)()) {
  auto* writer = new LineWriter(fd, options);
  std::atexit(flush);
  return *writer;
}

}  // namespace

LineWriter& Process() {
  static LineWriter& writer =
      Standing(STDERR_FILENO, {.capacity = 1 << 20, .escape = true}, [] { Process().Flush(); });
  return writer;
}

LineWriter& Requests() {
  static LineWriter& writer = Standing(STDOUT_FILENO, {}, [] { Requests().Flush(); });
  return writer;
}

void FlushAll() {
  Requests().Flush();
  Process().Flush();
}

}  // namespace logs
