#include "tests/support/pg/shared_server.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace pgtest {

class SharedServer::Environment : public ::testing::Environment {
 public:
  explicit Environment(Options options) : options_(std::move(options)) {}

  // Tests may first reach the server from several threads at once.
  Server& Get() {
    std::lock_guard lock(mutex_);
    if (!server_) server_ = std::make_unique<Server>(options_);
    return *server_;
  }
  void TearDown() override { server_.reset(); }

 private:
  std::mutex mutex_;
  Options options_;
  std::unique_ptr<Server> server_;
};

SharedServer::SharedServer(Options options) : environment_(new Environment(std::move(options))) {
  ::testing::AddGlobalTestEnvironment(environment_);
}

Server& SharedServer::operator*() const {
  return environment_->Get();
}

}  // namespace pgtest
