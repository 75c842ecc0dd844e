#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "internal/logs/line_writer.hpp"
#include "tests/support/fake_writer.hpp"

namespace testkit {

// Sends everything written to one file descriptor into a temporary file for
// as long as it lives.
class CapturedFd {
 public:
  // The logs' lines queued so far go where they were meant to; those queued
  // while captured are written before the capture ends.
  explicit CapturedFd(int fd) : fd_(fd), file_(std::tmpfile()) {
    logs::FlushAll();
    ::fsync(fd_);
    saved_ = ::dup(fd_);
    ::dup2(::fileno(file_), fd_);
  }
  ~CapturedFd() {
    Restore();
    std::fclose(file_);
  }
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;

  void Restore() {
    if (saved_ < 0) return;
    logs::FlushAll();
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  std::string Text() const { return ReadAll(::fileno(file_)); }

  static std::string ReadAll(int fd) {
    std::string text;
    char buf[65536];
    off_t at = 0;
    for (;;) {
      ssize_t n = ::pread(fd, buf, sizeof buf, at);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return text;
  }

 private:
  int fd_;
  std::FILE* file_;
  int saved_ = -1;
};

// A temporary file to point a log at.
class TempFile {
 public:
  TempFile() : file_(std::tmpfile()) {}
  ~TempFile() { std::fclose(file_); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int Fd() const { return ::fileno(file_); }
  std::string Text() const { return CapturedFd::ReadAll(Fd()); }

 private:
  std::FILE* file_;
};

inline std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace testkit
