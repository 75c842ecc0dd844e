// Store calls made by request handlers: each request runs on a task of its
// event loop, so a statement, a wait for a pooled connection or a password
// hash holds up only its own connection, and honours the request's deadline.
#include <ares.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/db.hpp"
#include "internal/storage/storage.hpp"
#include "tests/support/exchange.hpp"
#include "tests/support/pg/shared_server.hpp"
#include "tests/support/split_result.hpp"

// Name lookups of "localhost" by the pool, held while a test arms the gate:
// a slow resolver, without a network. They are started on the resolver's
// thread, which the gate holds up.
namespace lookup_gate {
std::mutex mu;
std::condition_variable cv;
bool armed = false;
bool released = false;
int held = 0;
}  // namespace lookup_gate

extern "C" void ares_getaddrinfo(ares_channel channel, const char* node, const char* service,
                                 const ares_addrinfo_hints* hints, ares_addrinfo_callback callback,
                                 void* arg) {
  using Real = void (*)(ares_channel, const char*, const char*, const ares_addrinfo_hints*,
                        ares_addrinfo_callback, void*);
  static const auto kReal = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "ares_getaddrinfo"));
  if (node != nullptr && std::string_view(node) == "localhost") {
    namespace g = lookup_gate;
    std::unique_lock lock(g::mu);
    if (g::armed) {
      ++g::held;
      g::cv.notify_all();
      // Bounded, so that a gate never released cannot hang the test for
      // good.
      g::cv.wait_for(lock, std::chrono::seconds(5), [] { return g::released; });
    }
  }
  kReal(channel, node, service, hints, callback, arg);
}

namespace storage {
namespace {

using namespace std::chrono_literals;
using context::Clock;

const testkit::SharedPgServer kServer;

// The order in which handlers finished, on the worker's thread.
struct Finished {
  std::mutex mu;
  std::vector<std::string> order;
  void Add(std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return order;
  }
};

struct App {
  explicit App(std::int64_t max_open) {
    auto [p, err] = testkit::Split(db::New(kServer->Dsn(), max_open, max_open, 0s));
    EXPECT_FALSE(err) << err.Message();
    pool = p;
    stores = NewStorage(pool);
  }
  // /sleep?N runs pg_sleep(N) under a 500 ms deadline, /user creates a
  // user, anything else answers at once.
  web::Handler Handler() {
    return [this](web::ResponseWriter& w, const web::Request& r) {
      if (r.Path() == "/sleep") {
        std::string seconds(r.Target().substr(r.Target().find('?') + 1));
        context::WithDeadline ctx(r.Context(), 500ms);
        auto [rows, err] = testkit::Split(pool->Query(ctx, "SELECT pg_sleep($1)", {seconds}));
        finished.Add("sleep " + seconds);
        if (err) w.WriteHeader(504);
        w.Write(err ? err.Message() : "slept");
      } else if (r.Path() == "/user") {
        User u{0,
               std::string(r.Target().substr(6)),
               std::string(r.Target().substr(6)) + "@x.org",
               "pa55word",
               {}};
        auto err = stores.Users->Create(r.Context(), u);
        finished.Add("user");
        w.Write(err ? err.Message() : "created");
      } else {
        finished.Add("fast");
        w.Write("fast");
      }
    };
  }
  std::shared_ptr<db::Pool> pool;
  Storage stores;
  Finished finished;
};

std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

int ActiveSleeps() {
  PGconn* c = PQconnectdb(kServer->Dsn().c_str());
  PGresult* r = PQexec(c,
                       "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep%' "
                       "AND state = 'active'");
  int n = PQresultStatus(r) == PGRES_TUPLES_OK ? std::atoi(PQgetvalue(r, 0, 0)) : -1;
  PQclear(r);
  PQfinish(c);
  return n;
}

TEST(RequestTasks, AStatementPastItsDeadlineHoldsUpOnlyItsConnection) {
  App app(4);
  auto options = testkit::Exchange::FastOptions();
  options.write_timeout = 5s;
  testkit::Exchange exchange(app.Handler(), options);  // one event loop
  auto clients = exchange.ConnectAll({Get("/sleep?5"), Get("/fast")});
  auto fast = clients[1].ReadResponses(1, false, 30s);
  ASSERT_EQ(fast.size(), 1u);
  auto slow = clients[0].ReadResponses(1, false, 30s);
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_EQ(slow[0].result_int(), 504);
  EXPECT_EQ(slow[0].body(), "context deadline exceeded");
  EXPECT_EQ(app.finished.Get(), (std::vector<std::string>{"fast", "sleep 5"}));
  // The statement was cancelled on the server, not left to run.
  auto until = Clock::now() + 20s;
  while (ActiveSleeps() != 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ActiveSleeps(), 0);
}

TEST(RequestTasks, WaitsForAPooledConnectionYieldInArrivalOrder) {
  App app(1);  // one connection: the second statement waits for the first
  auto options = testkit::Exchange::FastOptions();
  options.write_timeout = 5s;
  testkit::Exchange exchange(app.Handler(), options);
  auto clients = exchange.ConnectAll({Get("/sleep?0.2"), Get("/sleep?0.1"), Get("/fast")});
  for (auto& c : clients) {
    auto r = c.ReadResponses(1, false, 30s);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result_int(), 200);
  }
  EXPECT_EQ(app.finished.Get(), (std::vector<std::string>{"fast", "sleep 0.2", "sleep 0.1"}));
  EXPECT_GE(app.pool->Stats().wait_count, 1);
}

TEST(RequestTasks, PasswordHashingRunsOffTheLoop) {
  App app(4);
  auto options = testkit::Exchange::FastOptions();
  options.write_timeout = 5s;
  testkit::Exchange exchange(app.Handler(), options);
  auto clients = exchange.ConnectAll({Get("/user?offloop"), Get("/fast")});
  for (auto& c : clients) {
    auto r = c.ReadResponses(1, false, 30s);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result_int(), 200);
  }
  EXPECT_EQ(app.finished.Get(), (std::vector<std::string>{"fast", "user"}));
}

// A new connection to a host given by name: the name is looked up off the
// event loop, which serves another request meanwhile.
TEST(RequestTasks, ANameLookupForANewConnectionLetsTheLoopGoOn) {
  namespace g = lookup_gate;
  auto pool = std::make_shared<db::Pool>(
      "postgres://app:app-secret@localhost:" + std::to_string(kServer->Port()) +
          "/app?sslmode=disable",
      db::PoolOptions{.max_open_conns = 2, .max_idle_conns = 2});
  Finished finished;
  web::Handler handler = [&](web::ResponseWriter& w, const web::Request& r) {
    if (r.Path() == "/lookup") {
      context::WithDeadline ctx(r.Context(), 20s);
      auto [rows, err] = testkit::Split(pool->Query(ctx, "SELECT 1"));
      finished.Add("lookup");
      w.Write(err ? err.Message() : "found");
    } else {
      {
        std::lock_guard lock(g::mu);
        g::released = true;
      }
      g::cv.notify_all();
      finished.Add("fast");
      w.Write("fast");
    }
  };
  {
    std::lock_guard lock(g::mu);
    g::armed = true;
    g::released = false;
    g::held = 0;
  }
  auto options = testkit::Exchange::FastOptions();
  options.write_timeout = 5s;
  testkit::Exchange exchange(handler, options);
  auto clients = exchange.ConnectAll({Get("/lookup"), ""});
  {
    std::unique_lock lock(g::mu);
    ASSERT_TRUE(g::cv.wait_for(lock, 20s, [] { return g::held > 0; }));
  }
  ASSERT_TRUE(clients[1].Send(Get("/fast")));
  for (auto& c : clients) {
    auto r = c.ReadResponses(1, false, 30s);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result_int(), 200);
    EXPECT_TRUE(r[0].body() == "found" || r[0].body() == "fast") << r[0].body();
  }
  {
    std::lock_guard lock(g::mu);
    g::armed = false;
  }
  EXPECT_EQ(finished.Get(), (std::vector<std::string>{"fast", "lookup"}));
}

}  // namespace
}  // namespace storage
