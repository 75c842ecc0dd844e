#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace logs {

// Writes whole lines to a file descriptor without holding up its callers:
// each line gets the local-time prefix "YYYY/MM/DD HH:MM:SS " (the time it
// was handed over) and a line feed when it lacks one, and joins a bounded
// in-memory queue; a thread of the writer's own takes the queue in batches
// (gathering for a millisecond, so that a busy log costs one write and one
// wake-up per batch rather than per line) and writes each batch with one
// write call per piece the kernel takes, completing short writes and
// retrying EINTR. Only that thread writes to the
// descriptor, so lines never interleave and none is torn or lost.
//
// When a reader stops reading, the queue fills up to its capacity. A caller
// on a task (internal/task) then waits for room with its task suspended, so
// its event loop goes on with timers and other connections; any other
// caller (start-up, the event loop itself, tests) never waits: its line is
// queued beyond the capacity. A line larger than the capacity is taken when
// the queue is empty.
class LineWriter {
 public:
  struct Options {
    // Bytes queued (or being written) before writers on a task wait.
    std::size_t capacity = 4 << 20;
    // Escape each message as outside text (text::Escape, quotes kept), for
    // a log whose messages carry outside text as they are.
    bool escape = false;
  };

  explicit LineWriter(int fd) : LineWriter(fd, Options{}) {}
  LineWriter(int fd, Options options);
  // Writes what is queued, then ends the thread.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void Write(std::string_view message);

  // printf-style convenience for start-up and error lines.
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Text that keeps a layout of its own (a report over several lines),
  // queued as it is: no prefix, no escaping, never interleaved with a line.
  void WriteBlock(std::string_view text);

  // Blocks until everything queued before the call has been written (or the
  // descriptor failed for good). For exits, off the event loops.
  void Flush();
  // The same without blocking: Queued() now, WrittenThrough(that) later.
  std::uint64_t Queued() const;
  bool WrittenThrough(std::uint64_t mark) const;

  int Fd() const { return fd_; }

 private:
  struct Waiter;

  // Queues prefix (may be empty), body and a line feed if body lacks one.
  void Enqueue(std::string_view prefix, std::string_view body);
  bool HasRoom(std::size_t n) const;
  void WaitForRoom(std::unique_lock<std::mutex>& lock, std::size_t n);
  void Run();
  void WriteOut(std::string_view batch);

  const int fd_;
  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable lines_;    // for the writer thread: lines queued
  std::condition_variable written_;  // for Flush: a batch written
  std::string queued_;               // not yet taken by the writer thread
  std::size_t writing_ = 0;          // bytes of the batch being written
  std::uint64_t queued_total_ = 0;   // bytes ever queued
  std::uint64_t written_total_ = 0;  // bytes ever written, or given up on
  bool writer_idle_ = false;
  bool stopping_ = false;
  std::vector<Waiter*> waiters_;  // tasks waiting for room
  std::thread thread_;
};

// The process log (standard error): start-up lines, fatal errors, failure
// reports. Messages are escaped as outside text.
LineWriter& Process();

// The request log (standard output): one line per request, whose fields
// the request stage escapes itself.
LineWriter& Requests();

// Flushes both logs: before the process ends on its own or by a signal.
void FlushAll();

}  // namespace logs
