#pragma once

#include <mutex>
#include <string_view>

namespace logs {

// Writes whole lines to a file descriptor: each line gets the local-time
// prefix "YYYY/MM/DD HH:MM:SS " and a line feed when it lacks one, and goes
// out in one write call. Concurrent writers are serialised, so lines never
// interleave; a short write is completed, and EINTR retried, so no line is
// torn or lost.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void Write(std::string_view message);

  // printf-style convenience for start-up and error lines.
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  int fd() const { return fd_; }

 private:
  int fd_;
  std::mutex mutex_;
};

// The process log (standard error): start-up lines and fatal errors.
LineWriter& Process();

// The request log (standard output): one line per request.
LineWriter& Requests();

}  // namespace logs
