#include "cmd/api/api.hpp"

#include "internal/logs/line_writer.hpp"
#include "internal/stages/client_address.hpp"
#include "internal/stages/limit_request_time.hpp"
#include "internal/stages/log_request.hpp"
#include "internal/stages/recover_failures.hpp"
#include "internal/stages/request_id.hpp"
#include "internal/web/router.hpp"
#include "internal/web/server.hpp"

web::Handler application::mount() const {
  auto router = web::Router::New();
  // Request stages, outermost first, before any route: the log line shows the
  // id and the resolved address, and the 500 and 504 set inside it.
  router->Use(stages::assignRequestID);
  router->Use(stages::resolveClientAddressFrom(config.trustedProxies));
  router->Use(stages::logRequest);
  router->Use(stages::recoverFailures);
  router->Use(stages::limitRequestTime);

  auto v1 = web::Router::New();
  v1->Get("/health",
          [this](web::ResponseWriter& w, const web::Request& r) { healthCheckHandler(w, r); });
  router->Mount("/v1", v1);
  return router->AsHandler();
}

errors::Error application::run(web::Handler handler) const {
  web::ServerOptions options;
  options.addr = config.addr;
  web::Server server(options, std::move(handler));

  // Bound before the line is written, so that a client reading it finds the
  // port open; a failure to listen is still reported after the line.
  errors::Error listen_error = server.Listen();
  logs::Process().Printf("Server Port: %s", config.addr.c_str());
  if (listen_error) return listen_error;
  return server.Serve();
}
