#pragma once

// Poolers and a faulty network path between the database client and a test
// server (tests/support/pg), for tests of the client behind them.
//
//   testkit::Bouncer bouncer(*kServer, {.pool_mode = "session"});
//   bouncer.Pause();  ...  bouncer.Resume();
//   testkit::Pgpool pgpool(*kServer);           // 16 children, connection cache on
//   testkit::StallProxy proxy(kServer->Port());
//   proxy.Stall(testkit::Direction::kToClient);  ...  proxy.Resume();
//
// Bouncer and Pgpool run as the "postgres" account when the test runs as
// root, each in a temporary folder of its own (removed on destruction), on
// a free loopback port, and die with the test binary. Their constructors
// throw std::runtime_error with the program's log when it does not start.

#include <libpq-fe.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pg/server.hpp"

namespace testkit {

struct BouncerOptions {
  std::string pool_mode = "transaction";  // "session", "transaction" or "statement"
  // Server connections per database and user: 1 makes every client's
  // statements share one session.
  int default_pool_size = 1;
  int max_client_conn = 100;
  // TLS required from clients, with a self-signed certificate made for the
  // test, and preferred towards the server, as docs/deploying.md sets it up.
  bool client_tls = false;
};

// A PgBouncer process in front of a PgServer's database, which the server's
// app role may enter, and whose admin console the same role may use.
class Bouncer {
 public:
  // The program's path, or "" when it is not installed.
  static std::string Binary();

  explicit Bouncer(const PgServer& server, BouncerOptions options = {});
  ~Bouncer();
  Bouncer(const Bouncer&) = delete;
  Bouncer& operator=(const Bouncer&) = delete;

  int Port() const { return port_; }
  // The app role's URL through the bouncer, with sslmode=disable.
  std::string Dsn() const;
  // For the service's pool: transaction pooling moves a client between
  // server connections, which do not share prepared statements.
  std::string PoolDsn() const { return Dsn() + "&statement_cache=off"; }
  std::string Log() const;

  // PAUSE of the test's database on the admin console. PgBouncer answers
  // PAUSE only once every server connection has been given back, which a
  // client inside a transaction (or, in session mode, any client) delays:
  // so Pause sends it and returns at once; from then on no client gets a
  // server connection. WaitPaused waits up to timeout_ms for the answer,
  // that is until the server connections in use have been released.
  void Pause();
  bool WaitPaused(int timeout_ms);
  // RESUME on a console connection of its own (the pausing one may still
  // wait for its answer); throws when PgBouncer refuses it.
  void Resume();

 private:
  PGconn* Admin() const;
  void Start(const std::string& binary, uid_t uid, gid_t gid);
  void DropPauser();

  const PgServer& server_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  PGconn* pauser_ = nullptr;  // the console connection PAUSE was sent on
};

struct PgpoolOptions {
  // Child processes, each serving one client at a time.
  int num_init_children = 16;
  // Server connections cached per child (one per database and user).
  int max_pool = 4;
  bool connection_cache = true;
  // Every statement pgpool sends to the server, in its log.
  bool log_per_node_statement = false;
  // More pgpool.conf lines, which come last and so win.
  std::vector<std::string> extra_settings;
};

// A pgpool-II process in raw clustering mode in front of a PgServer, in the
// foreground, its server's app role let in with its own password (SCRAM,
// through a pool_passwd entry) and no pool_hba.
class Pgpool {
 public:
  // The program's path, or "" when it is not installed.
  static std::string Binary();

  explicit Pgpool(const PgServer& server, PgpoolOptions options = {});
  // Ends pgpool and its children (its process group).
  ~Pgpool();
  Pgpool(const Pgpool&) = delete;
  Pgpool& operator=(const Pgpool&) = delete;

  int Port() const { return port_; }
  // The app role's URL through pgpool, with sslmode=disable.
  std::string Dsn() const;
  std::string Log() const;

 private:
  void Start(const std::string& binary, uid_t uid, gid_t gid);
  void Stop();

  const PgServer& server_;
  PgpoolOptions options_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

enum class Direction { kToServer, kToClient };

// A TCP proxy on a loopback port (chosen by the kernel) to a target port on
// 127.0.0.1, forwarding both directions of every connection on a thread of
// its own. Stalling a direction stops reading from its sending side, so
// that its bytes wait in the kernel's buffers as on a stalled network path
// (bytes read before the stall are still delivered). Connections accepted
// meanwhile are forwarded under the same stall. Destruction closes every
// connection and the listener.
class StallProxy {
 public:
  explicit StallProxy(int target_port);
  ~StallProxy();
  StallProxy(const StallProxy&) = delete;
  StallProxy& operator=(const StallProxy&) = delete;

  int Port() const { return port_; }
  // The URL of the server behind, reached through the proxy: dsn with its
  // port replaced (a postgres:// URL naming 127.0.0.1:<target port>).
  std::string Through(const std::string& dsn) const;

  void Stall(Direction direction);
  // Both directions flow again.
  void Resume();
  // Bytes sent in that direction and not yet forwarded, on every
  // connection: those left in the kernel by a stall, and those read and not
  // yet written on.
  std::size_t Held(Direction direction) const;
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }

 private:
  struct Link;
  void Loop();
  void Wake() const;

  int target_port_;
  int port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stalled_[2] = {false, false};
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;  // guards links_ between the loop and Held
  std::vector<std::unique_ptr<Link>> links_;
  std::thread thread_;
};

}  // namespace testkit
