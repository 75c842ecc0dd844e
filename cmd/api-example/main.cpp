#include "cmd/api-example/routes.hpp"
#include "cmd/api/serve.hpp"

// The service with the example's routes beside its own.
int main() {
  return Serve([](const application& app) { return example::Routes(app.storage); });
}
