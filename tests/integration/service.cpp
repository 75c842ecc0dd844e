#include "tests/integration/service.hpp"

#include "tests/support/pg/shared_server.hpp"

namespace apitest {

namespace {
const pgtest::SharedServer database;
}  // namespace

ApiProcess::Options ServiceOptions() {
  ApiProcess::Options options;
  options.env["DB_DSN"] = database->dsn();
  return options;
}

pgtest::Server& Database() {
  return *database;
}

}  // namespace apitest
