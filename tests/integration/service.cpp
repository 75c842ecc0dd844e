#include "tests/integration/service.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/pg/server.hpp"

namespace apitest {

namespace {

// One database for the whole test binary, started on first use and stopped
// when the tests end.
class DatabaseEnvironment : public ::testing::Environment {
 public:
  pgtest::Server& Server() {
    if (!server_) server_ = std::make_unique<pgtest::Server>();
    return *server_;
  }
  void TearDown() override { server_.reset(); }

 private:
  std::unique_ptr<pgtest::Server> server_;
};

DatabaseEnvironment* const database =
    static_cast<DatabaseEnvironment*>(::testing::AddGlobalTestEnvironment(new DatabaseEnvironment));

}  // namespace

ApiProcess::Options ServiceOptions() {
  ApiProcess::Options options;
  options.env["DB_DSN"] = database->Server().dsn();
  return options;
}

}  // namespace apitest
