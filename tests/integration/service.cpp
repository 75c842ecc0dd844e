#include "tests/integration/service.hpp"

namespace apitest {

ApiProcess::Options ServiceOptions() {
  ApiProcess::Options options;
  return options;
}

}  // namespace apitest
