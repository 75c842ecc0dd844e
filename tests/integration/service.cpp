#include "tests/integration/service.hpp"

#include "tests/support/pg/shared_server.hpp"

namespace testkit {

namespace {
const testkit::SharedPgServer database;
}  // namespace

ApiProcess::Options ServiceOptions() {
  ApiProcess::Options options;
  options.env["DB_DSN"] = database->dsn();
  return options;
}

testkit::PgServer& Database() {
  return *database;
}

}  // namespace testkit
