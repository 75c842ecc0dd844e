// Requests that end before their statements do, against a real PostgreSQL:
// a client that leaves while its statement runs, and the end of a drain's
// grace with statements still running. In both, the statement is cancelled
// on the server, its pooled connection is free again, and the request log
// still gets the request's line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/api/runtime.hpp"
#include "cmd/api/shutdown.hpp"
#include "internal/db/db.hpp"
#include "internal/logs/line_writer.hpp"
#include "internal/stages/log_request.hpp"
#include "internal/web/server.hpp"
#include "tests/integration/service.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/split_result.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Statements of ours still running on the server whose text starts so.
int Running(const std::string& prefix) {
  std::string rows = testkit::Database().Psql(
      "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '" + prefix +
      "%'");
  return std::atoi(rows.c_str());
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
  auto until = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A server with the request log stage before a handler that runs one
// statement under the request's context: /sleep?N runs pg_sleep(N),
// /mark inserts a row into marks. A failed statement is answered 503.
class App {
 public:
  App() : log_path_(Temporary()), log_fd_(::open(log_path_.c_str(), O_WRONLY | O_APPEND)) {
    auto [pool, err] = testkit::Split(db::New(testkit::Database().Dsn(), 2, 2, 0s));
    EXPECT_FALSE(err) << err.Message();
    pool_ = pool;
    log_ = std::make_unique<logs::LineWriter>(log_fd_);
    web::Handler inner = [this](web::ResponseWriter& w, const web::Request& r) {
      auto [rows, err] = testkit::Split(
          r.Path() == "/mark"
              ? pool_->Query(r.Context(), "INSERT INTO marks VALUES (1)")
              : pool_->Query(r.Context(), "SELECT pg_sleep($1)",
                             {std::string(r.Target().substr(r.Target().find('?') + 1))}));
      if (err) w.WriteHeader(503);
      w.Write(err ? err.Message() : "done");
    };
    web::ServerOptions options;
    options.addr = "127.0.0.1:0";
    options.threads = 1;
    server_ = std::make_unique<testkit::LiveServer>(options, stages::logRequestTo(*log_)(inner));
    EXPECT_TRUE(server_->Ok()) << server_->ListenError().Message();
  }
  ~App() {
    server_.reset();
    ::close(log_fd_);
    std::remove(log_path_.c_str());
  }

  web::Server& Server() { return server_->Server(); }
  int Port() const { return server_->Port(); }
  const db::Pool& Pool() const { return *pool_; }
  std::string Log() const {
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  static std::string Temporary() {
    char path[] = "/tmp/request-log-XXXXXX";
    int fd = ::mkstemp(path);
    ::close(fd);
    return path;
  }

  std::string log_path_;
  int log_fd_;
  std::shared_ptr<db::Pool> pool_;
  std::unique_ptr<logs::LineWriter> log_;
  std::unique_ptr<testkit::LiveServer> server_;
};

struct Leaving {
  const char* name;
  bool reset;
};

void PrintTo(const Leaving& c, std::ostream* out) {
  *out << c.name;
}

class ClientLeaves : public ::testing::TestWithParam<Leaving> {};

TEST_P(ClientLeaves, ItsStatementIsCanceledAndItsLineWritten) {
  App app;
  // Two clients hold both pooled connections with ten-second statements,
  // then leave with a FIN or a reset.
  std::vector<testkit::Client> clients;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(testkit::Client::Connect(app.Port()));
    ASSERT_TRUE(clients.back().Send("GET /sleep?10 HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  ASSERT_TRUE(WaitFor([] { return Running("SELECT pg_sleep") == 2; }));
  for (auto& client : clients) {
    if (GetParam().reset) {
      linger abort{1, 0};
      ::setsockopt(client.Fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
  }
  clients.clear();
  auto left = Clock::now();
  EXPECT_TRUE(WaitFor([] { return Running("SELECT pg_sleep") == 0; }, 5s))
      << "the statements of clients that left still run";
  EXPECT_TRUE(WaitFor([&] { return app.Pool().Stats().in_use == 0; }, 5s));
  std::printf(
      "figure: %s: statements ended and pool free %lld ms after the clients left\n",
      GetParam().name,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - left).count()));
  // Both pooled connections serve the next requests at once.
  for (int i = 0; i < 2; ++i) {
    auto r = testkit::Get(app.Port(), "/sleep?0", "Connection: close\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 200);
  }
  ASSERT_TRUE(WaitFor([&] { return app.Server().Figures().in_flight == 0; }));
  // The log's writer thread writes the lines a moment after the answers.
  auto count = [](const std::string& log, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return count(app.Log(), "/sleep?0 HTTP/1.1\" from ") == 2; }));
  std::string log = app.Log();
  std::size_t departed = 0, next = 0;
  for (std::size_t at = 0; (at = log.find("/sleep?10 HTTP/1.1\" from ", at)) != std::string::npos;
       ++at) {
    ++departed;
    EXPECT_EQ(log.substr(log.find(" - ", at), 7), " - 503 ") << log;
  }
  for (std::size_t at = 0; (at = log.find("/sleep?0 HTTP/1.1\" from ", at)) != std::string::npos;
       ++at) {
    ++next;
  }
  EXPECT_EQ(departed, 2u) << log;
  EXPECT_EQ(next, 2u) << log;
}

INSTANTIATE_TEST_SUITE_P(Departed, ClientLeaves,
                         ::testing::Values(Leaving{"Closes", false}, Leaving{"Resets", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// At the end of the grace, a statement still running (an insert waiting for
// a lock) is cancelled before the process ends: nothing of it runs on, its
// row never lands, its client gets an answer and the log its line.
TEST(DrainEnd, CancelsTheStatementsStillRunning) {
  PGconn* holder = PQconnectdb(testkit::Database().Dsn().c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQclear(PQexec(holder, "CREATE TABLE IF NOT EXISTS marks (n int)"));
  PQclear(PQexec(holder, "BEGIN"));
  PGresult* locked = PQexec(holder, "LOCK TABLE marks IN ACCESS EXCLUSIVE MODE");
  ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK);
  PQclear(locked);

  App app;
  std::promise<int> ended;
  int running_at_end = -1;
  std::string log_at_end;
  Runtime runtime;
  GracefulShutdown shutdown(runtime.Control(), 300ms, {&app.Server()}, [&](int signal) {
    running_at_end = Running("INSERT INTO marks");
    log_at_end = app.Log();
    ended.set_value(signal);
  });
  testkit::Client client = testkit::Client::Connect(app.Port());
  ASSERT_TRUE(client.Send("GET /mark HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(WaitFor([] { return Running("INSERT INTO marks") == 1; }));

  auto signalled = Clock::now();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  auto end = ended.get_future();
  ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
  std::printf(
      "figure: ended %lld ms after the signal (grace 300 ms)\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count()));
  EXPECT_EQ(end.get(), SIGTERM);
  EXPECT_EQ(running_at_end, 0) << "a statement runs on past the end";
  EXPECT_NE(log_at_end.find("\"GET http://t/mark HTTP/1.1\" from "), std::string::npos)
      << log_at_end;
  auto answer = client.ReadResponse(false, 1s);
  ASSERT_TRUE(answer) << "the client got no answer";
  EXPECT_EQ(answer->result_int(), 503);

  PQclear(PQexec(holder, "COMMIT"));
  PQfinish(holder);
  EXPECT_EQ(std::atoi(testkit::Database().Psql("SELECT count(*) FROM marks").c_str()), 0);
}

}  // namespace
