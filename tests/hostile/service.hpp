#pragma once

// The service under attack: the built api binary with a throw-away database,
// and what the tools read about the running process.

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "tests/support/api_process.hpp"
#include "tests/support/pg/server.hpp"

namespace hostile {

class Service {
 public:
  // Starts PostgreSQL, then the api on a free loopback port, and waits until
  // it listens. Throws std::runtime_error when it does not come up. A
  // positive open_file_limit starts the api with that soft limit on open files.
  explicit Service(long open_file_limit = 0);
  struct Options {
    long open_file_limit = 0;
    // The api's standard output, when 0 or above (see ApiProcess::Options).
    int stdout_fd = -1;
    // More variables for the api's environment.
    std::map<std::string, std::string> env;
  };
  explicit Service(const Options& options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  int Port() const { return api_->Port(); }
  pid_t Pid() const { return api_->Pid(); }
  testkit::ApiProcess& Api() { return *api_; }
  testkit::PgServer& Database() { return *db_; }

  // Resident memory of the api process, in KiB (VmRSS of /proc/PID/status).
  long RssKiB() const;
  // The api's soft limit on open files, as /proc/PID/limits shows it.
  std::string OpenFileLimit() const;
  // Descriptors the api holds open now.
  std::size_t OpenDescriptors() const;
  // Lines written to the request log so far.
  std::size_t LogLines() const;
  // Waits until the request log holds exactly want lines and stays there
  // for a moment; returns the count it settled on.
  std::size_t SettledLogLines(std::size_t want) const;
  // True while the process runs (it has not exited or been killed).
  bool Alive();

 private:
  std::unique_ptr<testkit::PgServer> db_;
  std::unique_ptr<testkit::ApiProcess> api_;
};

// Raises this process's soft limit on open files to its hard limit, which
// the api started afterwards inherits. Returns the limit now in force.
long RaiseOpenFileLimit(long* before = nullptr);

}  // namespace hostile
