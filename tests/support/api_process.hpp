#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace testkit {

// Runs the built api binary as a child process, the way a user would: in a
// fresh working directory holding the given .env, with a clean environment
// (PATH and HOME plus what the test sets), standard output and standard
// error captured to files that tests read while it runs.
//
//   ApiProcess::Options o;
//   o.env["DB_DSN"] = pg.Dsn();
//   ApiProcess api(o);                    // listens on a free loopback port
//   ASSERT_TRUE(api.WaitForStderr("Server Port:"));
//   auto r = testkit::Get(api.Port(), "/v1/health");
class ApiProcess {
 public:
  struct Options {
    // Variables set in the child's environment (besides PATH and HOME).
    std::map<std::string, std::string> env;
    // The .env file's text; nullopt leaves the directory without one. When
    // it is left at its default, ADDR is set in the environment to a free
    // loopback port unless env already sets ADDR.
    std::optional<std::string> dotenv = std::string("# test\n");
    bool pick_port = true;
    // When above 0, the child's soft and hard limit on open descriptors,
    // for tests that run the server out of them.
    long open_files = 0;
    // When 0 or above, the child's standard output instead of the file
    // (Stdout() then stays empty): a pipe whose reader the test controls.
    int stdout_fd = -1;
  };

  explicit ApiProcess(Options options);
  ApiProcess() : ApiProcess(Options{}) {}
  ~ApiProcess();
  ApiProcess(const ApiProcess&) = delete;
  ApiProcess& operator=(const ApiProcess&) = delete;

  int Port() const { return port_; }
  const std::string& Dir() const { return dir_; }
  pid_t Pid() const { return pid_; }

  std::string Stdout() const;
  std::string Stderr() const;
  // A sanitizer report in the child's standard error, from its first line;
  // empty when there is none. The destructor aborts when there is one.
  std::string SanitizerReport() const;

  // Waits until standard error contains needle; false on timeout or exit.
  bool WaitForStderr(const std::string& needle,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until standard output holds at least n complete lines.
  bool WaitForStdoutLines(std::size_t n,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the process to end; its exit status, or nullopt on timeout
  // (or when it was ended by a signal: then -signal).
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Kill();

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Path of the built binary under test.
std::string ApiBinary();

}  // namespace testkit
