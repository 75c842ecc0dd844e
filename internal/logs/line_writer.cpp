#include "internal/logs/line_writer.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "internal/logs/timestamp.hpp"

namespace logs {

void LineWriter::Write(std::string_view message) {
  char prefix[kTimestampLength];
  WriteTimestamp(prefix);

  static const char kNewline = '\n';
  iovec parts[3] = {
      {prefix, kTimestampLength},
      {const_cast<char*>(message.data()), message.size()},
      {const_cast<char*>(&kNewline), 1},
  };
  int count = (!message.empty() && message.back() == '\n') ? 2 : 3;

  std::lock_guard lock(mutex_);
  iovec* iov = parts;
  while (count > 0) {
    ssize_t n = ::writev(fd_, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing log.
    }
    // Finish a short write where it stopped.
    auto left = static_cast<size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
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

LineWriter& Process() {
  static LineWriter writer(STDERR_FILENO);
  return writer;
}

LineWriter& Requests() {
  static LineWriter writer(STDOUT_FILENO);
  return writer;
}

}  // namespace logs
