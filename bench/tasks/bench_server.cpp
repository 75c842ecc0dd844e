// The service as `api` builds it, plus routes under /bench/ that wait in the
// ways a request task may: for PostgreSQL, for a pooled connection, for the
// password hash, for a slow reader. bench/tasks/run.sh loads them while it
// probes /v1/health on other connections.
//
// Settings from the environment, read by `api`'s own LoadConfig (no .env
// needed): ADDR (default 127.0.0.1:0), DB_DSN, DB_MAX_OPEN_CONNS,
// DB_MAX_IDLE_CONNS, DB_MAX_IDLE_TIME, TRUSTED_PROXIES. The schema must already be in the database.
// Prints "bench_server: listening on 127.0.0.1:PORT" on standard error once bound.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "cmd/api/api.hpp"
#include "cmd/api/runtime.hpp"
#include "internal/db/db.hpp"
#include "internal/logs/line_writer.hpp"
#include "internal/storage/storage.hpp"
#include "internal/web/router.hpp"
#include "internal/web/server.hpp"

namespace {

constexpr std::size_t kStreamBytes = 8 << 20;
constexpr std::size_t kStreamPiece = 64 << 10;

void Fail(web::ResponseWriter& w, const std::string& message) {
  w.WriteHeader(500);
  w.Write(message);
}

struct BenchRoutes {
  std::shared_ptr<db::Pool> pool;
  storage::Storage store;
  std::int64_t user_id = 0;  // the author of every post
  std::atomic<std::uint64_t> next{0};
  std::string unique;  // names stay unique across runs against one database

  std::string NextName() { return unique + "-" + std::to_string(next.fetch_add(1)); }

  void Query(web::ResponseWriter& w, const web::Request& r, const char* sql) {
    auto rows = pool->Query(r.Context(), sql);
    if (!rows) return Fail(w, rows.error().Message());
    w.Write(rows->Value(0, 0));
  }

  void User(web::ResponseWriter& w, const web::Request& r) {
    storage::User user;
    user.Username = NextName();
    user.Email = user.Username + "@bench.invalid";
    user.Password = "correct horse battery staple";
    if (errors::Error err = store.Users->Create(r.Context(), user)) return Fail(w, err.Message());
    w.Write(std::to_string(user.ID));
  }

  void Post(web::ResponseWriter& w, const web::Request& r) {
    storage::Post post;
    post.Title = "bench";
    post.Content = "a post written by bench_server";
    post.UserID = user_id;
    post.Tags = {"bench", "tasks"};
    if (errors::Error err = store.Posts->Create(r.Context(), post)) return Fail(w, err.Message());
    w.Write(std::to_string(post.ID));
  }

  // Pieces flushed one by one: each waits, in its task, for the client to
  // take it.
  void Stream(web::ResponseWriter& w, const web::Request& r) {
    w.Header().Set("Content-Type", "application/octet-stream");
    std::string piece(kStreamPiece, 'x');
    web::Flusher* flusher = w.AsFlusher();
    for (std::size_t sent = 0; sent < kStreamBytes; sent += piece.size()) {
      w.Write(piece);
      if (flusher != nullptr) flusher->Flush();
    }
  }

  void Stats(web::ResponseWriter& w, const web::Request& r) {
    db::PoolStats s = pool->Stats();
    char text[200];
    std::snprintf(text, sizeof text,
                  "open=%d idle=%d inUse=%d waitCount=%lld maxIdleTimeClosed=%lld\n", s.open,
                  s.idle, s.in_use, static_cast<long long>(s.wait_count),
                  static_cast<long long>(s.max_idle_time_closed));
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Write(text);
  }
};

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  auto& log = logs::Process();
  // As `api` reads them, but with no .env and other fallbacks.
  auto loaded = LoadConfig({.addr = "127.0.0.1:0", .dsn = ""});
  if (!loaded) {
    log.Printf("bench_server: %s", loaded.error().Message().c_str());
    return 1;
  }
  const config cfg = std::move(*loaded);

  auto opened = db::New(cfg.db.dsn, cfg.db.maxOpenConns, cfg.db.maxIdleConns, cfg.db.maxIdleTime);
  if (!opened) {
    log.Printf("bench_server: %s", opened.error().Message().c_str());
    return 1;
  }
  std::shared_ptr<db::Pool> pool = *opened;
  // The process's threads, as the service runs them.
  Runtime runtime;
  runtime.Maintain(*pool);
  auto routes = std::make_shared<BenchRoutes>();
  routes->pool = pool;
  routes->store = storage::NewStorage(pool, runtime.Offload());
  routes->unique = "bench-" + std::to_string(::getpid()) + "-" +
                   std::to_string(std::chrono::system_clock::now().time_since_epoch().count());

  // The author of the posts, created before serving (outside a task, so the
  // hash runs on this thread).
  storage::User author;
  author.Username = routes->NextName();
  author.Email = author.Username + "@bench.invalid";
  author.Password = "correct horse battery staple";
  if (errors::Error e = routes->store.Users->Create(context::Context::Background(), author)) {
    log.Printf("bench_server: %s", e.Message().c_str());
    return 1;
  }
  routes->user_id = author.ID;

  // The bench routes go under /bench on the application's own staged
  // router, so that a bench request passes the same stages a real one does
  // (id, address, log line, recovery, deadline) and costs what it would;
  // everything else is answered as `api` would.
  application app{cfg, routes->store, nullptr, nullptr};
  web::Handler handler = app.mount([routes](web::Router& top, web::Router&) {
    auto b = web::Router::New();
    b->Get("/sleep",
           [routes](auto& w, const auto& r) { routes->Query(w, r, "SELECT pg_sleep(1)"); });
    b->Get("/select1", [routes](auto& w, const auto& r) { routes->Query(w, r, "SELECT 1"); });
    b->Get("/user", [routes](auto& w, const auto& r) { routes->User(w, r); });
    b->Get("/post", [routes](auto& w, const auto& r) { routes->Post(w, r); });
    b->Get("/stream", [routes](auto& w, const auto& r) { routes->Stream(w, r); });
    b->Get("/stats", [routes](auto& w, const auto& r) { routes->Stats(w, r); });
    top.Mount("/bench", b);
  });

  web::ServerOptions options;
  options.addr = cfg.addr;
  web::Server server(options, handler);
  if (errors::Error e = server.Listen()) {
    log.Printf("bench_server: %s", e.Message().c_str());
    return 1;
  }
  log.Printf("bench_server: listening on 127.0.0.1:%u", static_cast<unsigned>(server.Port()));
  errors::Error serve_err = runtime.Serve(server);
  log.Printf("bench_server: %s", serve_err.Message().c_str());
  return 1;
}
