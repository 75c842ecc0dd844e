#pragma once

#include "tests/support/api_process.hpp"

namespace apitest {

// Options for running the service as a test expects it: a database it can
// reach, a .env file and a free port.
ApiProcess::Options ServiceOptions();

}  // namespace apitest
