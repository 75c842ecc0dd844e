#pragma once

// A throw-away PostgreSQL server for tests.
//
//   testkit::PgServer server;                      // initdb, start, role "app", schema
//   auto pool = db::New(server.Dsn(), 4, 4, 1min);
//   testkit::PgServer tls({.tls = true});          // TLS with server.CaCert()
//   server.Restart();                           // same data, same port
//   server.Psql("SELECT count(*) FROM users");  // as the superuser, returns rows
//
// Each PgServer runs initdb in a fresh temporary folder (removed again by the
// destructor) and starts postgres on a free loopback port below 32768, with
// its socket in that folder. As root it runs the server as the "postgres"
// account. Creating one takes a second or two: share one per test binary.

#include <sys/types.h>

#include <string>
#include <vector>

namespace testkit {

// A login role with its own pg_hba method ("trust", "password", "md5" or
// "scram-sha-256"), over TCP and the socket alike. An "md5" role's password
// is stored as MD5 so that the server really asks for MD5.
struct Role {
  std::string name;
  std::string password;
  std::string auth = "scram-sha-256";
};

struct Options {
  // The application role, owner of the database and its tables.
  Role app{"app", "app-secret", "scram-sha-256"};
  std::string database = "app";
  std::vector<Role> extra_roles;
  // TLS with a server certificate for cert_hosts (DNS names or IP addresses),
  // signed by a certificate authority the fixture makes.
  bool tls = false;
  std::vector<std::string> cert_hosts = {"localhost"};
  // Applies internal/storage/schema.sql to the database as the app role.
  bool apply_schema = true;
  // The server's max_connections; 3 of them are kept for the superuser.
  int max_connections = 60;
};

class PgServer {
 public:
  // Throws std::runtime_error (with the server's log) when it cannot start.
  explicit PgServer(Options options = {});
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  void Start();
  void Stop();  // fast shutdown: sessions are ended
  void Restart() {
    Stop();
    Start();
  }
  bool Running() const { return pid_ > 0; }

  std::string Host() const { return "127.0.0.1"; }
  int Port() const { return port_; }
  std::string SocketDir() const { return dir_; }
  std::string Dir() const { return dir_; }
  const Options& StartOptions() const { return options_; }
  // URL for the app role over TCP: sslmode=disable, or require with TLS.
  std::string Dsn() const;
  // The certificate authority that signed the server's certificate.
  std::string CaCert() const { return dir_ + "/ca.crt"; }

  // Runs SQL through psql as the superuser in the given database (default:
  // the app database) and returns the unaligned rows, "|"-separated. Throws
  // when psql fails.
  std::string Psql(const std::string& sql, const std::string& database = "") const;

 private:
  void InitCluster();
  void CreateRolesAndSchema();

  Options options_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Makes a certificate authority (dir/name.key, dir/name.crt) and returns the
// certificate's path. Throws on failure.
std::string MakeCA(const std::string& dir, const std::string& name);

}  // namespace testkit
