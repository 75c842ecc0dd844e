#include "tests/integration/service.hpp"

#include "tests/support/pg/shared_server.hpp"

namespace testkit {

namespace {
const testkit::SharedPgServer kDatabase;
}  // namespace

ApiProcess::Options ServiceOptions() {
  ApiProcess::Options options;
  options.env["DB_DSN"] = kDatabase->Dsn();
  return options;
}

testkit::PgServer& Database() {
  return *kDatabase;
}

}  // namespace testkit
