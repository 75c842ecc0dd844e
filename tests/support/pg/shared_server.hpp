#pragma once

#include <memory>

#include "tests/support/pg/server.hpp"

namespace pgtest {

// One server for every test of a test binary: started when a test first
// uses it, stopped after the last test. Declare it once at namespace scope,
// where it registers itself with the test framework:
//
//   const pgtest::SharedServer server;          // or SharedServer({.tls = true})
//   TEST(Pool, Works) { auto [pool, err] = db::New(server->dsn(), 4, 4, 1min); }
class SharedServer {
 public:
  explicit SharedServer(Options options = {});

  Server& operator*() const;
  Server* operator->() const { return &**this; }

 private:
  class Environment;
  Environment* environment_;  // owned by the test framework
};

}  // namespace pgtest
