#include "cmd/api/serve.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <utility>

#include "cmd/api/api.hpp"
#include "cmd/api/dsn_mask.hpp"
#include "cmd/api/runtime.hpp"
#include "internal/context/context.hpp"
#include "internal/db/db.hpp"
#include "internal/env/env.hpp"
#include "internal/logs/line_writer.hpp"
#include "internal/stages/trusted_proxies.hpp"
#include "internal/storage/storage.hpp"
#include "internal/text/escape.hpp"

namespace {
// The abnormal end of start-up: "panic: ", the message and the stack of the
// running code in the process log, then status 2 with nothing released. The
// message may quote the database server: escaped like every outside text,
// while the stack keeps its lines.
[[noreturn]] void Panic(const std::string& message) {
  std::ostringstream report;
  report << "panic: " << text::Escaped(message) << "\n\n" << boost::stacktrace::stacktrace();
  logs::Process().WriteBlock(report.str());
  logs::FlushAll();
  std::_Exit(2);
}

// Each connection takes a descriptor: allow as many as the system lets this
// process have, not the small default soft limit.
void RaiseDescriptorLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}
}  // namespace

int Serve(const RoutesOf& routes) {
  // Buffers from 128 KiB up (large heads and bodies) get pages of their own,
  // returned to the system as they are freed. By default the C library
  // raises this threshold after the first large free, and such buffers then
  // come from arenas that keep their pages after a spike of uploads.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // A peer that goes away must not end the process, nor a closed log pipe.
  std::signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  auto& log = logs::Process();
  if (env::LoadEnv()) {
    // The cause stays unprinted: the message is fixed.
    log.Write("Error loading .env file");
    return 1;
  }
  auto loaded = LoadConfig();
  if (!loaded) {
    log.Write(loaded.error().Message());
    return 1;
  }
  config cfg = std::move(*loaded);

  log.Printf("DB_DSN: %s", MaskDSNPassword(cfg.db.dsn).c_str());
  log.Printf("DB_MAX_OPEN_CONNS: %lld", static_cast<long long>(cfg.db.maxOpenConns));
  log.Printf("DB_MAX_IDLE_CONNS: %lld", static_cast<long long>(cfg.db.maxIdleConns));
  log.Printf("DB_MAX_IDLE_TIME: %s", env::FormatDuration(cfg.db.maxIdleTime).c_str());

  auto opened = db::New(cfg.db.dsn, cfg.db.maxOpenConns, cfg.db.maxIdleConns, cfg.db.maxIdleTime);
  if (!opened) {
    log.Write(opened.error().Message());
    Panic(opened.error().Message());
  }
  std::shared_ptr<db::Pool> pool = *opened;
  // Every thread from here on is the runtime's; it stops before the pool
  // and the stores go.
  Runtime runtime({.offload_threads = storage::UserStorage::kHashingThreads,
                   .offload_queue = storage::UserStorage::kHashingQueue});
  runtime.Maintain(*pool);
  storage::Storage store = storage::NewStorage(pool, runtime.Offload());

  application app{cfg, store, pool};
  if (!cfg.metricsAddr.empty()) app.httpMetrics = std::make_shared<metrics::HttpMetrics>();
  web::Handler handler = app.mount(routes ? routes(app) : ExtraRoutes());
  errors::Error serve_err = app.run(runtime, handler);
  log.Write(serve_err.Message());
  return 1;
}
