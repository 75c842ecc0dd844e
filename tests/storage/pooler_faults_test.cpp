// Concurrent writes through the post store, each with a deadline, for a few
// seconds behind a pooler or a faulty network path: PgBouncer in transaction
// mode with the statement cache on and off, PgBouncer paused and resumed in
// the middle of the load, pgpool-II, and a path that stalls for 2 s. What
// every caller was told is checked against what the server holds once
// anything held has had time to arrive: a write told ok is stored, one told
// failed is not, and only a write in flight during a fault may be told its
// outcome is unknown.
//
// Each scenario prints one "figure: <scenario>: ..." line, which
// scripts/reliability.sh collects.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/db.hpp"
#include "internal/storage/storage.hpp"
#include "tests/support/maintained_pool.hpp"
#include "tests/support/pg/shared_server.hpp"
#include "tests/support/poolers.hpp"
#include "tests/support/split_result.hpp"

namespace storage {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using context::Context;

const testkit::SharedPgServer kServer({.max_connections = 100});

// When a fault held: from its start to the end of its repair.
struct Window {
  Clock::time_point begin = Clock::time_point::max();
  Clock::time_point end = Clock::time_point::min();
};

struct Load {
  std::string scenario;
  std::string dsn;
  int pools = 1;
  int callers_per_pool = 4;  // each pool as many connections
  Clock::duration deadline = 5s;
  Clock::duration length = 3s;
  // Run from the main thread a second into the load; sets its window.
  std::function<void(Window&)> fault;
  // Without a fault every write is to be told ok (pgpool's own BEGIN makes
  // some fail).
  bool all_ok = true;
};

enum class Told { kOk, kFailed, kUnknown };

struct Write {
  std::string title;
  Told told;
  Clock::time_point begin, end;
};

std::set<std::string> StoredTitles(const std::string& author) {
  std::set<std::string> out;
  std::stringstream in(kServer->Psql("SELECT title FROM posts WHERE user_id = " + author));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

void RunLoad(const Load& load) {
  // The scenario's name as a key: its posts' titles and its author.
  std::string key;
  for (char c : load.scenario) key += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  const std::string author =
      kServer->Psql("INSERT INTO users (username, email, password_hash) VALUES ('" + key + "', '" +
                    key + "@example.invalid', 'x') RETURNING id");

  std::vector<std::shared_ptr<db::Pool>> pools;
  std::vector<Storage> stores;
  for (int p = 0; p < load.pools; ++p) {
    auto [pool, err] = testkit::Split(
        db::New(load.dsn, load.callers_per_pool, load.callers_per_pool, env::Duration(0)));
    EXPECT_FALSE(err) << "service " << p << " did not start: " << err.Message();
    if (err) continue;  // the others are still put to the test
    pools.push_back(pool);
    stores.push_back(NewStorage(pool));
  }
  ASSERT_FALSE(pools.empty());
  // Connections given up unanswered settle in the pools' maintenance.
  std::vector<std::unique_ptr<testkit::MaintainedPool>> maintained;
  for (auto& pool : pools) maintained.push_back(std::make_unique<testkit::MaintainedPool>(*pool));

  std::mutex mu;
  std::vector<Write> writes;
  std::set<std::string> errors_seen;
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int p = 0; p < static_cast<int>(pools.size()); ++p) {
    for (int c = 0; c < load.callers_per_pool; ++c) {
      callers.emplace_back([&, p, c] {
        for (int i = 0; !stop; ++i) {
          Post post;
          post.Title =
              key + "-" + std::to_string(p) + "-" + std::to_string(c) + "-" + std::to_string(i);
          post.Content = "c";
          post.UserID = std::stoll(author);
          auto begin = Clock::now();
          context::WithDeadline ctx(Context::Background(), load.deadline);
          errors::Error e = stores[p].Posts->Create(ctx, post);
          Told told = !e                                          ? Told::kOk
                      : e.Code() == errors::Errc::kOutcomeUnknown ? Told::kUnknown
                                                                  : Told::kFailed;
          std::lock_guard lock(mu);
          writes.push_back({post.Title, told, begin, Clock::now()});
          if (e) errors_seen.insert(e.Message());
        }
      });
    }
  }
  const auto started = Clock::now();
  Window fault;
  if (load.fault) {
    std::this_thread::sleep_for(1s);
    load.fault(fault);
  }
  std::this_thread::sleep_until(std::max(started + load.length, Clock::now() + 500ms));
  stop = true;
  for (auto& t : callers) t.join();
  // Anything held on its way (by the pooler, in a socket's buffer) has
  // reached the server or been refused by then.
  if (load.fault) std::this_thread::sleep_for(2s);

  const std::set<std::string> stored = StoredTitles(author);
  int told[3] = {0, 0, 0}, kept[3] = {0, 0, 0};
  std::vector<std::string> lost, phantom, stray_unknown;
  for (const auto& w : writes) {
    const int t = static_cast<int>(w.told);
    const bool is_stored = stored.contains(w.title);
    ++told[t];
    kept[t] += is_stored ? 1 : 0;
    const bool during_fault = w.begin < fault.end && w.end > fault.begin;
    if (w.told == Told::kOk && !is_stored) lost.push_back(w.title);
    if (w.told == Told::kFailed && is_stored) phantom.push_back(w.title);
    if (w.told == Told::kUnknown && !during_fault) stray_unknown.push_back(w.title);
  }
  std::printf(
      "figure: %s: %d told ok (%d stored), %d told failed (%d stored), %d told unknown (%d "
      "stored)\n",
      load.scenario.c_str(), told[0], kept[0], told[1], kept[1], told[2], kept[2]);
  int shown = 0;
  for (const auto& e : errors_seen) {
    if (++shown > 8) break;
    std::printf("  error: %s\n", e.c_str());
  }
  std::fflush(stdout);

  EXPECT_GT(told[0], 0) << "no write got through";
  EXPECT_TRUE(lost.empty()) << lost.size() << " writes told ok and not stored, e.g. "
                            << lost.front();
  EXPECT_TRUE(phantom.empty()) << phantom.size() << " writes told failed and stored, e.g. "
                               << phantom.front();
  EXPECT_TRUE(stray_unknown.empty())
      << stray_unknown.size() << " writes told unknown outside the fault, e.g. "
      << stray_unknown.front();
  if (load.all_ok) EXPECT_EQ(told[1] + told[2], 0) << "writes failed with no fault";
}

bool HasBouncer() {
  return !testkit::Bouncer::Binary().empty();
}

// Two server connections for three services of four callers each.
const testkit::BouncerOptions kShared{.default_pool_size = 2};

TEST(PoolerFaults, PgBouncerTransactionModeCacheOn) {
  if (!HasBouncer()) GTEST_SKIP() << "pgbouncer is not installed";
  testkit::Bouncer bouncer(*kServer, kShared);
  RunLoad({.scenario = "pgbouncer transaction mode, statement cache on",
           .dsn = bouncer.Dsn(),
           .pools = 3});
}

TEST(PoolerFaults, PgBouncerTransactionModeCacheOff) {
  if (!HasBouncer()) GTEST_SKIP() << "pgbouncer is not installed";
  testkit::Bouncer bouncer(*kServer, kShared);
  RunLoad({.scenario = "pgbouncer transaction mode, statement cache off",
           .dsn = bouncer.PoolDsn(),
           .pools = 3});
}

TEST(PoolerFaults, PgBouncerPausedForTwoSeconds) {
  if (!HasBouncer()) GTEST_SKIP() << "pgbouncer is not installed";
  testkit::Bouncer bouncer(*kServer, kShared);
  RunLoad({.scenario = "pgbouncer paused 2 s mid-load, 500 ms deadlines",
           .dsn = bouncer.Dsn(),
           .pools = 2,
           .deadline = 500ms,
           .length = 5s,
           .fault =
               [&](Window& w) {
                 w.begin = Clock::now();
                 bouncer.Pause();
                 std::this_thread::sleep_for(2s);
                 bouncer.Resume();
                 w.end = Clock::now();
               },
           .all_ok = false});
}

TEST(PoolerFaults, PgpoolRaw) {
  if (testkit::Pgpool::Binary().empty()) GTEST_SKIP() << "pgpool is not installed";
  testkit::Pgpool pgpool(*kServer, {.num_init_children = 16, .connection_cache = true});
  RunLoad({.scenario = "pgpool-II raw, connection cache on, 16 children",
           .dsn = pgpool.Dsn(),
           .callers_per_pool = 16,
           .all_ok = false});
}

TEST(PoolerFaults, PathStalledForTwoSeconds) {
  testkit::StallProxy proxy(kServer->Port());
  RunLoad({.scenario = "path to the server stalled 2 s mid-load, 500 ms deadlines",
           .dsn = proxy.Through(kServer->Dsn()),
           .callers_per_pool = 8,
           .deadline = 500ms,
           .length = 5s,
           .fault =
               [&](Window& w) {
                 w.begin = Clock::now();
                 proxy.Stall(testkit::Direction::kToServer);
                 std::this_thread::sleep_for(2s);
                 proxy.Resume();
                 w.end = Clock::now();
               },
           .all_ok = false});
}

}  // namespace
}  // namespace storage
