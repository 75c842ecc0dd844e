#pragma once

#include "tests/support/api_process.hpp"
#include "tests/support/pg/server.hpp"

namespace testkit {

// Options for running the service as a test expects it: a database it can
// reach, a .env file and a free port.
ApiProcess::Options ServiceOptions();

// The database those options point at, shared by the tests of this binary.
testkit::PgServer& Database();

}  // namespace testkit
