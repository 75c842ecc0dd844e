#include "cmd/api/api.hpp"

#include "internal/logs/line_writer.hpp"
#include "internal/web/router.hpp"
#include "internal/web/server.hpp"

web::Handler application::mount() const {
  auto router = web::Router::New();
  // Request stages are installed here, before any route.

  auto v1 = web::Router::New();
  v1->Get("/health", [this](web::ResponseWriter& w, const web::Request& r) {
    healthCheckHandler(w, r);
  });
  router->Mount("/v1", v1);
  return router->AsHandler();
}

errors::Error application::run(web::Handler handler) const {
  web::ServerOptions options;
  options.addr = config.addr;
  web::Server server(options, std::move(handler));

  logs::Process().Printf("Server Port: %s", config.addr.c_str());
  return server.Serve();
}
