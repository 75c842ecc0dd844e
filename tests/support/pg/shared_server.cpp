/*
 * Creates one PgServer on first use inside a global googletest environment, whose TearDown
 * destroys it after the last test; the mutex makes simultaneous first uses share a single
 * construction.
 */
#include "tests/support/pg/shared_server.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace testkit {

class SharedPgServer::Environment : public ::testing::Environment {
 public:
  explicit Environment(Options options) : options_(std::move(options)) {}

  // Tests may first reach the server from several threads at once.
  PgServer& Get() {
    std::lock_guard lock(mutex_);
    // When the constructor throws, server_ stays null, so the next caller tries again.
    if (!server_) server_ = std::make_unique<PgServer>(options_);
    return *server_;
  }
  void TearDown() override { server_.reset(); }

 private:
  std::mutex mutex_;
  Options options_;
  std::unique_ptr<PgServer> server_;
};

SharedPgServer::SharedPgServer(Options options)
    : environment_(new Environment(std::move(options))) {
  ::testing::AddGlobalTestEnvironment(environment_);
}

PgServer& SharedPgServer::operator*() const {
  return environment_->Get();
}

}  // namespace testkit
