/*
 * Runs the service with its own routes and no others.
 */
#include "cmd/api/serve.hpp"

int main() {
  return Serve();
}
