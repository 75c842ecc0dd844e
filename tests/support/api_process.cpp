/*
 * Starts the built binary as a child process in a temporary directory and watches it through its
 * log files and waitpid. The constructor prepares paths, arguments and environment before the
 * fork, so the child only makes system calls until execve. The waits poll, and log checks reread
 * the whole file each time. WaitExit and Kill share status_: once it is set the child has been
 * reaped, and its pid must not be signalled or waited for again.
 */
#include "tests/support/api_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/free_port.hpp"

namespace testkit {

namespace {

// A file that cannot be opened reads as empty, so the waits may start before the child has created
// its logs.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// mkdtemp writes the chosen name over the six X's in place, so it needs a writable string that
// ends in them.
std::string MakeTempDir() {
  std::string tmpl = std::filesystem::temp_directory_path() / "api-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace

std::string ApiBinary() {
  return API_BINARY;
}

ApiProcess::ApiProcess(Options options) {
  dir_ = MakeTempDir();
  if (options.dotenv) {
    std::ofstream(dir_ + "/.env", std::ios::binary) << *options.dotenv;
  }
  // An ADDR from the test wins over pick_port. With neither, port_ stays 0.
  if (options.pick_port && options.env.find("ADDR") == options.env.end()) {
    port_ = FreePort();
    options.env["ADDR"] = "127.0.0.1:" + std::to_string(port_);
  } else if (auto it = options.env.find("ADDR"); it != options.env.end()) {
    // The last colon is the one before the port, so "[::1]:8080" gives 8080.
    auto colon = it->second.rfind(':');
    if (colon != std::string::npos) port_ = std::atoi(it->second.c_str() + colon + 1);
  }

  std::vector<std::string> env_strings;
  // Sanitizer settings reach the child too, so a sanitized build of the
  // binary reports (and halts) the way the test run asked.
  for (const char* name :
       {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env_strings.push_back(std::string(name) + "=" + v);
  }
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  // These pointers refer into env_strings, so they are taken only when that vector is complete;
  // adding to it could move the strings.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string binary = ApiBinary();
  std::string out = dir_ + "/stdout.log", err = dir_ + "/stderr.log";
  const long open_files = options.open_files;
  const int stdout_fd = options.stdout_fd;

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // _exit skips the exit handlers and buffers copied from the test process. 127 is the status
    // shells use for a command that could not be run.
    if (::chdir(dir_.c_str()) != 0) ::_exit(127);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(stdout_fd >= 0 ? stdout_fd : o, 1);
    ::dup2(e, 2);
    // Lowered only after the log files are open, so the limit cannot get in their way.
    if (open_files > 0) {
      rlimit files{static_cast<rlim_t>(open_files), static_cast<rlim_t>(open_files)};
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
    char* argv[] = {binary.data(), nullptr};
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(127);
  }
}

ApiProcess::~ApiProcess() {
  // Comes first so that the child can write nothing more while its report is read and its folder
  // removed.
  Kill();
  // A sanitizer report from the child would otherwise vanish with its
  // folder: show it and fail the test binary.
  if (std::string report = SanitizerReport(); !report.empty()) {
    std::fprintf(stderr, "sanitizer report from %s:\n%s\n", ApiBinary().c_str(), report.c_str());
    std::abort();
  }
  // With an error code, remove_all reports a failed removal without throwing from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string ApiProcess::Stdout() const {
  return ReadFile(dir_ + "/stdout.log");
}
std::string ApiProcess::Stderr() const {
  return ReadFile(dir_ + "/stderr.log");
}

std::string ApiProcess::SanitizerReport() const {
  std::string err = Stderr();
  // npos is the largest value, so min passes over markers that were not found and keeps the
  // earliest one that was.
  std::size_t at = std::string::npos;
  for (const char* marker : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                             "ERROR: LeakSanitizer", "runtime error:"}) {
    at = std::min(at, err.find(marker));
  }
  if (at == std::string::npos) return "";
  // Backs up to the start of the marker's line, so "==12==ERROR: AddressSanitizer" is kept from
  // its first "=". On the first line there is no newline before it, and the text starts at 0.
  std::size_t line = err.rfind('\n', at);
  return err.substr(line == std::string::npos ? 0 : line + 1);
}

bool ApiProcess::WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (Stderr().find(needle) != std::string::npos) return true;
    // The child may have written needle between the read above and its exit, so the file is read
    // once more before giving up.
    if (WaitExit(std::chrono::milliseconds(0))) return Stderr().find(needle) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Does not look at whether the child still runs: if it ended early, this waits out the timeout.
// The lines are checked before the clock, so a zero timeout still gets one look.
bool ApiProcess::WaitForStdoutLines(std::size_t n, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string s = Stdout();
    if (static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) >= n) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// An exit gives 0 to 255 and a signal its negative number, -9 for SIGKILL. The result is kept
// because a child can be reaped only once, so later calls return the same value.
std::optional<int> ApiProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return status_;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ApiProcess::Kill() {
  // A pid of -1 would make kill signal every process it may reach, and a reaped pid may already
  // belong to another process.
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  status_ = -SIGKILL;
}

}  // namespace testkit
