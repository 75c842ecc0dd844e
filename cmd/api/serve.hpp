#pragma once

#include <functional>

#include "cmd/api/api.hpp"

// The routes a program adds to the service, made once the application is
// built (its settings read, its pool checked, its stores ready).
using RoutesOf = std::function<ExtraRoutes(const application& app)>;

// The service's start-up and serving, shared by every program built on it:
// loads .env, reads the settings, opens and checks the pool, builds the
// stores and serves until serving fails. Returns the process's exit status;
// a failed database check ends the process at once (status 2).
int Serve(const RoutesOf& routes = {});
