// The client and pool through PgBouncer in transaction pooling mode, as
// docs/deploying.md configures it: start-up, the session settings kept per
// client while server connections are shared, the stores' statements, and a
// statement past its deadline cancelled on the real server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/db.hpp"
#include "internal/storage/storage.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/pg/shared_server.hpp"
#include "tests/support/split_result.hpp"

namespace {

using namespace std::chrono_literals;
using context::Context;
namespace fs = std::filesystem;

const testkit::SharedPgServer kServer;

std::string FindPgBouncer() {
  std::vector<std::string> candidates;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) candidates.push_back(dir + "/pgbouncer");
  }
  candidates.push_back("/usr/sbin/pgbouncer");
  for (const auto& c : candidates) {
    if (access(c.c_str(), X_OK) == 0) return c;
  }
  return "";
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A PgBouncer process of the test's own, in front of the shared server, on
// a free loopback port. One server connection only, so that every client's
// statements share it and what PgBouncer keeps per client is put to the test.
// It refuses to run as root: then it runs as "postgres", like the server.
class Bouncer {
 public:
  explicit Bouncer(const std::string& binary) {
    char tmpl[] = "/tmp/pgbouncer-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (uid == 0) {
      passwd* pw = getpwnam("postgres");
      if (pw == nullptr) throw std::runtime_error("no \"postgres\" account to run pgbouncer");
      uid = pw->pw_uid;
      gid = pw->pw_gid;
      if (chown(dir_.c_str(), uid, gid) != 0) throw std::runtime_error("chown " + dir_);
    }
    const auto& app = kServer->StartOptions().app;
    std::ofstream(dir_ + "/userlist.txt") << '"' << app.name << "\" \"" << app.password << "\"\n";
    for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) {
      port_ = testkit::FreePort();
      std::ofstream(dir_ + "/pgbouncer.ini")
          << "[databases]\n"
          << kServer->StartOptions().database << " = host=127.0.0.1 port=" << kServer->Port()
          << " dbname=" << kServer->StartOptions().database << "\n"
          << "[pgbouncer]\n"
          << "listen_addr = 127.0.0.1\n"
          << "listen_port = " << port_ << "\n"
          << "unix_socket_dir =\n"
          << "auth_type = scram-sha-256\n"
          << "auth_file = " << dir_ << "/userlist.txt\n"
          << "pool_mode = transaction\n"
          << "default_pool_size = 1\n"
          << "max_client_conn = 100\n"
          << "ignore_startup_parameters = extra_float_digits\n"
          << "logfile = " << dir_ << "/pgbouncer.log\n";
      for (const char* f : {"/userlist.txt", "/pgbouncer.ini"}) {
        if (chown((dir_ + f).c_str(), uid, gid) != 0) throw std::runtime_error("chown " + dir_);
        chmod((dir_ + f).c_str(), 0600);
      }
      Start(binary, uid, gid);
    }
    if (pid_ < 0) throw std::runtime_error("pgbouncer did not start:\n" + Log());
  }

  ~Bouncer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string Dsn() const {
    const auto& app = kServer->StartOptions().app;
    return "postgres://" + app.name + ":" + app.password + "@127.0.0.1:" + std::to_string(port_) +
           "/" + kServer->StartOptions().database + "?sslmode=disable";
  }
  // For the service's pool: transaction pooling moves a client between
  // server connections, which do not share prepared statements.
  std::string PoolDsn() const { return Dsn() + "&statement_cache=off"; }
  std::string Log() const { return ReadFile(dir_ + "/pgbouncer.log"); }

 private:
  void Start(const std::string& binary, uid_t uid, gid_t gid) {
    std::string conf = dir_ + "/pgbouncer.ini";
    std::string out = dir_ + "/stderr.log";
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      if (geteuid() == 0 && (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
        _exit(126);
      // A test binary that dies must not leave PgBouncer behind.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(125);
      execl(binary.c_str(), binary.c_str(), conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 250; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return;  // a port taken meanwhile: try another
      if (Accepts(port_)) {
        pid_ = pid;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

class ThroughPgBouncer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string binary = FindPgBouncer();
    if (binary.empty()) GTEST_SKIP() << "pgbouncer is not installed (scripts/deps.sh installs it)";
    bouncer_ = std::make_unique<Bouncer>(binary);
  }
  void TearDown() override {
    if (HasFailure() && bouncer_) std::cerr << "pgbouncer log:\n" << bouncer_->Log();
  }

  std::unique_ptr<Bouncer> bouncer_;
};

std::string QueryOne(db::Pool& pool, const char* sql) {
  auto [rows, err] = testkit::Split(pool.Query(Context::Background(), sql));
  EXPECT_FALSE(err) << sql << ": " << err.Message();
  if (err || rows.Rows() != 1) return "<no row>";
  return std::string(rows.Value(0, 0));
}

// Sessions on the real server running exactly this statement.
int Running(const std::string& sql) {
  return std::stoi(kServer->Psql(
      "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query = '" + sql + "'"));
}

TEST_F(ThroughPgBouncer, StartsAndKeepsItsSettingsWhileServerConnectionsAreShared) {
  auto [pool, err] =
      testkit::Split(db::New(bouncer_->PoolDsn() + "&timezone=America/New_York", 4, 4, 0s));
  ASSERT_FALSE(err) << err.Message();

  // Another client of the same pool leaves the one server connection with
  // other settings; PgBouncer must set ours again before our next statement.
  PGconn* other = PQconnectdb(bouncer_->Dsn().c_str());
  ASSERT_EQ(PQstatus(other), CONNECTION_OK) << PQerrorMessage(other);
  for (const char* sql : {"SET DateStyle = 'SQL, DMY'", "SET TimeZone = 'Asia/Tokyo'",
                          "SET client_encoding = 'LATIN1'"}) {
    PQclear(PQexec(other, sql));
  }
  PGresult* r = PQexec(other, "SHOW DateStyle");
  EXPECT_STREQ(PQgetvalue(r, 0, 0), "SQL, DMY");
  PQclear(r);

  EXPECT_EQ(QueryOne(*pool, "SHOW client_encoding"), "UTF8");
  EXPECT_EQ(QueryOne(*pool, "SHOW DateStyle"), "ISO, MDY");
  EXPECT_EQ(QueryOne(*pool, "SHOW TimeZone"), "America/New_York");
  // Floats come back exact whatever extra_float_digits PgBouncer leaves in
  // place (any value of 1 or more prints the shortest exact text).
  EXPECT_EQ(QueryOne(*pool, "SELECT 0.1::float8 + 0.2::float8"), "0.30000000000000004");
  PQfinish(other);

  // The stores' statements, from more clients than server connections.
  auto store = storage::NewStorage(pool);
  storage::User author;
  author.Username = "through-pgbouncer";
  author.Email = "through-pgbouncer@example.invalid";
  author.Password = "correct horse battery staple";
  ASSERT_FALSE(store.Users->Create(Context::Background(), author));
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        storage::Post post;
        post.Title = "t";
        post.Content = "c";
        post.UserID = author.ID;
        post.Tags = {"a", "b c"};
        if (store.Posts->Create(Context::Background(), post) || post.ID == 0) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  std::string count = "SELECT count(*) FROM posts WHERE user_id = " + std::to_string(author.ID);
  EXPECT_EQ(QueryOne(*pool, count.c_str()), "80");
}

TEST_F(ThroughPgBouncer, ClientsInterleavingOnOneServerConnectionNeverNameAStatement) {
  // Two clients, one server connection: a named statement of one would be
  // missing for, or collide with, the other.
  auto [first, err1] = testkit::Split(db::New(bouncer_->PoolDsn(), 2, 2, 0s));
  auto [second, err2] = testkit::Split(db::New(bouncer_->PoolDsn(), 2, 2, 0s));
  ASSERT_FALSE(err1 || err2);
  for (int i = 0; i < 20; ++i) {
    db::Pool& pool = i % 2 == 0 ? *first : *second;
    EXPECT_EQ(QueryOne(pool, "SELECT 41 + 1"), "42");
  }
  EXPECT_EQ(QueryOne(*first, "SELECT count(*) FROM pg_prepared_statements"), "0");
}

TEST_F(ThroughPgBouncer, StatementPastItsDeadlineIsCancelledOnTheServer) {
  auto [pool, err] = testkit::Split(db::New(bouncer_->PoolDsn(), 2, 2, 0s));
  ASSERT_FALSE(err) << err.Message();
  const std::string sleepy = "SELECT pg_sleep(10)";

  auto started = std::chrono::steady_clock::now();
  auto outcome = std::async(std::launch::async, [&, &pool = pool] {
    context::WithDeadline ctx(Context::Background(), 1500ms);
    return pool->Query(ctx, sleepy.c_str()).error();
  });
  // It reaches the server first, or its disappearance would prove nothing.
  bool seen = false;
  while (!seen && outcome.wait_for(0s) != std::future_status::ready) seen = Running(sleepy) == 1;
  EXPECT_TRUE(seen) << "the statement never showed on the server";

  errors::Error query_err = outcome.get();
  EXPECT_EQ(query_err.Message(), context::kDeadlineExceeded);
  // Far from the 10 seconds the statement would run.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  int left = 1;
  for (int i = 0; i < 100 && left != 0; ++i) {
    left = Running(sleepy);
    if (left != 0) std::this_thread::sleep_for(30ms);
  }
  EXPECT_EQ(left, 0) << "the statement still runs on the server";

  // PgBouncer's one server connection serves the next statement.
  EXPECT_EQ(QueryOne(*pool, "SELECT 1"), "1");
}

}  // namespace
