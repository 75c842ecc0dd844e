#pragma once

#include <memory>

#include "tests/support/pg/server.hpp"

namespace testkit {

// One server for every test of a test binary: started when a test first
// uses it, stopped after the last test. Declare it once at namespace scope,
// where it registers itself with the test framework:
//
//   const testkit::SharedPgServer kServer;         // or SharedPgServer({.tls = true})
//   TEST(Pool, Works) { auto pool = db::New(kServer->Dsn(), 4, 4, 1min); }
class SharedPgServer {
 public:
  explicit SharedPgServer(Options options = {});

  PgServer& operator*() const;
  PgServer* operator->() const { return &**this; }

 private:
  class Environment;
  Environment* environment_;  // owned by the test framework
};

}  // namespace testkit
