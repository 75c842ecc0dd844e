/*
 * Starts a throw-away database and an api process that uses it, then reads facts about that
 * process from /proc and from its captured output. The constructor returns only once the port
 * message has appeared, so the readers start from a running api. They cache nothing and look
 * afresh at each call.
 */
#include "tests/hostile/service.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace hostile {

namespace {

// A file that cannot be opened gives an empty string, so the callers find no matching line and
// return -1 or "unknown".
std::string ProcFile(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

Service::Service(long open_file_limit) : Service(Options{.open_file_limit = open_file_limit}) {}

Service::Service(const Options& o) : db_(std::make_unique<testkit::PgServer>()) {
  testkit::ApiProcess::Options options;
  options.env = o.env;
  // Set after the copy, so a DB_DSN in the caller's env is overwritten.
  options.env["DB_DSN"] = db_->Dsn();
  // Soft and hard limit alike: the server raises its soft limit to the hard
  // one by itself.
  options.open_files = o.open_file_limit;
  options.stdout_fd = o.stdout_fd;
  api_ = std::make_unique<testkit::ApiProcess>(options);
  if (!api_->WaitForStderr("Server Port:", std::chrono::seconds(30))) {
    throw std::runtime_error("the api did not start:\n" + api_->Stderr());
  }
}

Service::~Service() {
  // The api goes first, so that it does not outlive the database it uses.
  api_.reset();
  db_.reset();
}

long Service::RssKiB() const {
  std::istringstream status(ProcFile(Pid(), "status"));
  for (std::string line; std::getline(status, line);) {
    // "VmRSS:   5120 kB" gives 5120: stol skips the blanks and stops before the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string Service::OpenFileLimit() const {
  std::istringstream limits(ProcFile(Pid(), "limits"));
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) == 0) {
      // The label is 14 characters long; the soft and the hard limit follow it.
      std::istringstream fields(line.substr(14));
      std::string soft, hard;
      fields >> soft >> hard;
      return soft + " (hard " + hard + ")";
    }
  }
  return "unknown";
}

std::size_t Service::OpenDescriptors() const {
  std::size_t n = 0;
  std::string path = "/proc/" + std::to_string(Pid()) + "/fd";
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      // Skips "." and ".."; the other entries are named by descriptor number.
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
  }
  return n;
}

std::size_t Service::LogLines() const {
  std::string out = api_->Stdout();
  return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
}

std::size_t Service::SettledLogLines(std::size_t want) const {
  using namespace std::chrono_literals;
  // A timeout is not reported here: the count returned then falls short of want.
  api_->WaitForStdoutLines(want, 10s);
  // Lines past the expected count would show up within this pause.
  std::this_thread::sleep_for(300ms);
  return LogLines();
}

bool Service::Alive() {
  return !api_->WaitExit(std::chrono::milliseconds(0)).has_value();
}

long RaiseOpenFileLimit(long* before) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  if (before != nullptr) *before = static_cast<long>(lim.rlim_cur);
  if (lim.rlim_cur < lim.rlim_max) {
    // An unlimited hard limit still meets the kernel's per-process ceiling.
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  // Read back after the change, so a refused raise shows the old limit.
  return static_cast<long>(lim.rlim_cur);
}

}  // namespace hostile
