// Opening connections against a real server: authentication methods and
// password sources, the socket directory, the settings asked of the server,
// and the failures of opening.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "internal/db/db.hpp"
#include "tests/support/pg/shared_server.hpp"
#include "tests/support/split_result.hpp"

namespace {

using namespace std::chrono_literals;

// Opens pools through db::New against one shared server and judges each by its error text, or by
// what the server itself reports through SHOW and SELECT. Check reduces an attempt to its message,
// while QueryOne reads a single value over a pool that opened. Cases that depend on PG* variables
// hold a ScopedEnv, since the environment belongs to the whole process and a leftover value would
// change later cases. Each extra role here is tied to one authentication method, and the space and
// colon in the first password exercise the escaping rules of every password source.
const testkit::SharedPgServer kServer({.extra_roles = {
                                           {"pw_user", "pw secret:1", "password"},
                                           {"md5_user", "md5-secret", "md5"},
                                           {"scram_user", "scram-secret", "scram-sha-256"}}});

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  // Remember has to come before setenv, or the test's own value would be saved as the original.
  // Returning the object lets calls be chained.
  ScopedEnv& Set(const std::string& name, const std::string& value) {
    Remember(name);
    setenv(name.c_str(), value.c_str(), 1);
    return *this;
  }
  ScopedEnv& Unset(const std::string& name) {
    Remember(name);
    unsetenv(name.c_str());
    return *this;
  }
  // An empty optional marks a variable that was not set at the start. It is unset again rather
  // than set to "", which getenv would report as present.
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  void Remember(const std::string& name) {
    // Only the first value seen counts. A test that unsets, sets and unsets PGPASSWORD still gets
    // back what was there before it began.
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    // The text is copied because the pointer from getenv may not survive a later setenv or
    // unsetenv.
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string Port() {
  return std::to_string(kServer->Port());
}

// Opens and checks a pool; returns the error message, empty on success.
std::string Check(const std::string& dsn) {
  auto [pool, err] = testkit::Split(db::New(dsn, 2, 2, 0s));
  // Checked on each attempt: there is a pool exactly when there is no error.
  EXPECT_EQ(pool == nullptr, static_cast<bool>(err));
  return err.Message();
}

std::string QueryOne(db::Pool& pool, const char* sql) {
  auto [rows, err] = testkit::Split(pool.Query(context::Context::Background(), sql));
  EXPECT_FALSE(err) << sql << ": " << err.Message();
  // A failed query or a row count other than one gives a marker, so the caller's comparison fails
  // without reading a row that may not exist.
  if (err || rows.Rows() != 1) return "<no row>";
  return std::string(rows.Value(0, 0));
}

std::string WritePassfile(const std::string& name, const std::string& text, mode_t mode) {
  std::string path = kServer->Dir() + "/" + name;
  // The temporary stream is closed at the end of this statement, so the text is on file before the
  // mode changes. A file of the same name from an earlier role is overwritten.
  std::ofstream(path) << text;
  // Set explicitly, since the mode a new file gets depends on the umask.
  chmod(path.c_str(), mode);
  return path;
}

struct AuthCase {
  std::string user, password;
};

TEST(Connect, EveryAuthMethodWithEveryPasswordSource) {
  const AuthCase roles[] = {
      {"pw_user", "pw secret:1"}, {"md5_user", "md5-secret"}, {"scram_user", "scram-secret"}};
  for (const auto& r : roles) {
    SCOPED_TRACE(r.user);
    const std::string tcp =
        "host=127.0.0.1 port=" + Port() + " dbname=app sslmode=disable user=" + r.user;
    // Declared inside the loop, so each role starts from the original environment.
    ScopedEnv env;
    // With these gone and HOME pointing nowhere, a password can come only from the source under
    // test.
    env.Unset("PGPASSWORD").Unset("PGPASSFILE").Set("HOME", "/nonexistent");

    // In the URL (percent-encoded) and as a quoted keyword.
    std::string encoded;
    // "pw secret:1" becomes "pw%20secret%3A1". The other two passwords hold neither character and
    // pass through unchanged.
    for (char c : r.password) {
      encoded += (c == ' ')   ? std::string("%20")
                 : (c == ':') ? std::string("%3A")
                              : std::string(1, c);
    }
    EXPECT_EQ(Check("postgres://" + r.user + ":" + encoded + "@127.0.0.1:" + Port() +
                    "/app?sslmode=disable"),
              "");
    // The quotes keep the space inside the value.
    EXPECT_EQ(Check(tcp + " password='" + r.password + "'"), "");
    EXPECT_NE(Check(tcp + " password=wrong").find("password authentication failed"),
              std::string::npos);
    EXPECT_NE(Check(tcp), "");  // no password at all

    env.Set("PGPASSWORD", r.password);
    EXPECT_EQ(Check(tcp), "");
    // Must go before the password file cases: the variable takes precedence over the file, so the
    // last check would connect when it has to fail.
    env.Unset("PGPASSWORD");

    std::string line = "127.0.0.1:" + Port() + ":app:" + r.user + ":";
    // A colon separates the fields of a password file line, so one inside the password is escaped:
    // "pw secret:1" is written as "pw secret\:1".
    for (char c : r.password) line += (c == ':' ? std::string("\\:") : std::string(1, c));
    env.Set("PGPASSFILE", WritePassfile("pass-private", line + "\n", 0600));
    EXPECT_EQ(Check(tcp), "");
    env.Set("PGPASSFILE", WritePassfile("pass-open", line + "\n", 0644));
    EXPECT_NE(Check(tcp), "") << "a password file readable by others is ignored";
  }
}

// A host given by name is looked up by the pool and connected to by
// address: the password file still matches the name.
TEST(Connect, AHostNameIsLookedUpAndStillMatchesThePasswordFile) {
  ScopedEnv env;
  env.Unset("PGPASSWORD").Set("HOME", "/nonexistent");
  // The only line is for localhost. Matching by the looked-up address would find no password.
  env.Set("PGPASSFILE",
          WritePassfile("pass-localhost", "localhost:" + Port() + ":app:app:app-secret\n", 0600));
  EXPECT_EQ(Check("host=localhost port=" + Port() + " dbname=app user=app sslmode=disable"), "");
  // Several hosts, the first not listening: the next one is tried.
  EXPECT_EQ(Check("host=localhost,127.0.0.1 port=1," + Port() +
                  " dbname=app user=app sslmode=disable password=app-secret"),
            "");
}

TEST(Connect, SocketDirectoryHostNeedsNoTLS) {
  // No sslmode: TLS would be required over TCP, but not on a local socket.
  std::string dsn = "host=" + kServer->SocketDir() + " port=" + Port() +
                    " user=app password=app-secret dbname=app";
  auto [pool, err] = testkit::Split(db::New(dsn, 1, 1, 0s));
  ASSERT_FALSE(err) << err.Message();
  // inet_client_addr() is null on a Unix socket, so coalesce yields 'socket'; over TCP it would
  // yield the client's address.
  EXPECT_EQ(QueryOne(*pool, "SELECT coalesce(inet_client_addr()::text, 'socket')"), "socket");
}

TEST(Connect, AsksTheServerForItsFixedSettings) {
  ScopedEnv env;
  // libpq would send these by itself; the connection string must still win.
  env.Set("PGTZ", "Asia/Tokyo").Set("PGDATESTYLE", "SQL, DMY").Set("PGGEQO", "off");
  auto [pool, err] = testkit::Split(
      db::New(kServer->Dsn() + "&application_name=api-test&timezone=America/New_York&"
                               "datestyle=ISO,%20MDY&geqo=on&search_path=pg_catalog",
              1, 1, 0s));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(QueryOne(*pool, "SHOW client_encoding"), "UTF8");
  EXPECT_EQ(QueryOne(*pool, "SHOW DateStyle"), "ISO, MDY");
  EXPECT_EQ(QueryOne(*pool, "SHOW extra_float_digits"), "2");
  EXPECT_EQ(QueryOne(*pool, "SHOW application_name"), "api-test");
  EXPECT_EQ(QueryOne(*pool, "SHOW TimeZone"), "America/New_York");
  EXPECT_EQ(QueryOne(*pool, "SHOW geqo"), "on");
  EXPECT_EQ(QueryOne(*pool, "SHOW search_path"), "pg_catalog");
  EXPECT_EQ(QueryOne(*pool, "SELECT current_user"), "app");
}

TEST(Connect, EmptyConnectionStringTakesEverythingFromTheEnvironment) {
  ScopedEnv env;
  env.Set("PGHOST", "127.0.0.1")
      .Set("PGPORT", Port())
      .Set("PGUSER", "app")
      .Set("PGPASSWORD", "app-secret")
      .Set("PGDATABASE", "app")
      .Set("PGSSLMODE", "disable")
      .Set("PGAPPNAME", "from-env");
  auto [pool, err] = testkit::Split(db::New("", 1, 1, 0s));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(QueryOne(*pool, "SHOW application_name"), "from-env");
}

TEST(Connect, FailuresCarryTheirCause) {
  const std::string base =
      "host=127.0.0.1 port=" + Port() + " user=app password=app-secret dbname=app";
  // TLS is required when sslmode is absent, and this server has none.
  EXPECT_NE(Check(base).find("SSL"), std::string::npos);
  // The base string alone fails for want of TLS, so the exact text here shows that the bad value
  // is reported instead.
  EXPECT_EQ(Check(base + " connect_timeout=soon"),
            "invalid value for parameter connect_timeout: soon");
  EXPECT_EQ(Check(base + " sslmode=prefer"),
            "sslmode \"prefer\" is invalid: use disable, require, verify-ca or verify-full");
  EXPECT_EQ(Check(base + " sslmode=disable client_encoding=LATIN1"),
            "client_encoding must be absent or 'UTF8'");
  // dbname now appears twice and the later one wins. With TLS disabled the attempt gets as far as
  // the server, which rejects the name.
  EXPECT_EQ(
      Check(base + " sslmode=disable dbname=missing").find("does not exist") != std::string::npos,
      true);
  {
    // Scoped to this block, so that PGSERVICE is gone before the refused connection below is
    // tried.
    ScopedEnv env;
    env.Set("PGSERVICE", "anything");
    EXPECT_EQ(Check(base + " sslmode=disable"), "setting PGSERVICE not supported");
  }
  // A server that is down fails at once with the network error.
  testkit::PgServer* none = nullptr;
  (void)none;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero, so the kernel picks a free one, and getsockname then tells which.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int closed_port = ntohs(addr.sin_port);
  close(fd);  // bound, never listening: refused
  auto start = std::chrono::steady_clock::now();
  std::string refused =
      Check("postgres://app@127.0.0.1:" + std::to_string(closed_port) + "/app?sslmode=disable");
  EXPECT_NE(refused.find("Connection refused"), std::string::npos) << refused;
  // The message must stay on one line.
  EXPECT_EQ(refused.find('\n'), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// A TCP listener that accepts connections and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Nothing ever calls accept. The kernel completes the handshake for connections in the
    // backlog, so a client connects and then waits for a reply that does not come.
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_;
  int port_;
};

TEST(Connect, AHangingServerIsBoundedByConnectTimeoutAndByTheContext) {
  // Declared before the pools, so it outlives them and its socket stays open while they are in
  // use.
  SilentServer silent;
  const std::string dsn = "host=127.0.0.1 port=" + std::to_string(silent.Port()) +
                          " user=app password=x dbname=app sslmode=disable";
  db::Pool pool(dsn + " connect_timeout=1");
  // The background context has no deadline, which leaves connect_timeout to end the wait.
  auto [rows, err] = testkit::Split(pool.Query(context::Context::Background(), "SELECT 1"));
  EXPECT_NE(err.Message().find("timeout expired"), std::string::npos) << err.Message();

  // This string sets no connect_timeout, so the error has to come from the 300 ms deadline of the
  // context.
  db::Pool unbounded(dsn);
  context::WithDeadline ctx(context::Context::Background(), 300ms);
  auto [rows2, err2] = testkit::Split(unbounded.Query(ctx, "SELECT 1"));
  EXPECT_NE(err2.Message().find("context deadline exceeded"), std::string::npos) << err2.Message();
}

}  // namespace
