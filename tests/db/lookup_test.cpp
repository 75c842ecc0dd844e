// Host-name lookups against name servers of the test's own on loopback UDP
// sockets: one that never answers (a hung resolver) and one that answers
// the names it is given.
#include "internal/db/lookup.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/context/context.hpp"
#include "internal/task/task.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A DNS server on 127.0.0.1: answers A and AAAA questions for the names it
// knows, NXDOMAIN for others, or nothing at all when mute. Answers can be
// held back until released.
class FakeNameServer {
 public:
  struct Records {
    std::vector<std::string> v4, v6;
  };

  explicit FakeNameServer(std::map<std::string, Records> names, bool mute = false)
      : names_(std::move(names)), mute_(mute) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "fake name server: no socket";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeNameServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Questions received for the name, of either type.
  int Questions(const std::string& name) {
    std::lock_guard lock(mu_);
    return questions_[name];
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
  }

 private:
  struct Packet {
    sockaddr_in from;
    std::vector<std::uint8_t> bytes;
  };

  void Serve() {
    std::vector<Packet> waiting;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5) > 0) {
        Packet in{};
        in.bytes.resize(512);
        socklen_t len = sizeof in.from;
        ssize_t n = ::recvfrom(fd_, in.bytes.data(), in.bytes.size(), 0,
                               reinterpret_cast<sockaddr*>(&in.from), &len);
        Question question;
        if (n > 0) {
          in.bytes.resize(static_cast<std::size_t>(n));
          if (Parse(in.bytes, question)) {
            std::lock_guard lock(mu_);
            ++questions_[question.name];
          }
          waiting.push_back(std::move(in));
        }
      }
      std::lock_guard lock(mu_);
      if (held_) continue;
      for (auto& q : waiting) {
        auto out = Answer(q.bytes);
        if (mute_ || out.empty()) continue;
        ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&q.from),
                 sizeof q.from);
      }
      waiting.clear();
    }
  }

  struct Question {
    std::string name;
    int type = 0;
    std::size_t end = 0;  // where the question ends
  };

  static bool Parse(const std::vector<std::uint8_t>& q, Question& out) {
    std::size_t pos = 12;
    while (pos < q.size() && q[pos] != 0) {
      std::size_t len = q[pos];
      if (pos + 1 + len > q.size()) return false;
      if (!out.name.empty()) out.name += '.';
      out.name.append(q.begin() + static_cast<long>(pos) + 1,
                      q.begin() + static_cast<long>(pos + 1 + len));
      pos += 1 + len;
    }
    if (pos + 5 > q.size()) return false;
    out.type = q[pos + 1] << 8 | q[pos + 2];
    out.end = pos + 5;  // past the root label, type and class
    return true;
  }

  // With mu_ held. Empty when the question does not parse.
  std::vector<std::uint8_t> Answer(const std::vector<std::uint8_t>& q) {
    Question question;
    if (!Parse(q, question)) return {};
    int type = question.type;
    auto known = names_.find(question.name);
    const std::vector<std::string>* records = nullptr;
    if (known != names_.end()) records = type == 1 ? &known->second.v4 : &known->second.v6;
    std::size_t count = records != nullptr && (type == 1 || type == 28) ? records->size() : 0;
    std::vector<std::uint8_t> out(q.begin(), q.begin() + static_cast<long>(question.end));
    out[2] = 0x81;                                 // an answer, recursion desired
    out[3] = known == names_.end() ? 0x83 : 0x80;  // recursion available; NXDOMAIN
    out[4] = 0, out[5] = 1, out[6] = 0;            // one question
    out[7] = static_cast<std::uint8_t>(count);     // the answers
    out[8] = out[9] = out[10] = out[11] = 0;       // no others
    for (std::size_t i = 0; i < count; ++i) {
      std::uint8_t addr[16];
      int size = type == 1 ? 4 : 16;
      ::inet_pton(type == 1 ? AF_INET : AF_INET6, (*records)[i].c_str(), addr);
      // The name by a pointer to the question, type, class IN, TTL 60.
      out.insert(out.end(), {0xc0, 0x0c, 0, static_cast<std::uint8_t>(type), 0, 1, 0, 0, 0, 60, 0,
                             static_cast<std::uint8_t>(size)});
      out.insert(out.end(), addr, addr + size);
    }
    return out;
  }

  std::map<std::string, Records> names_;
  bool mute_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::mutex mu_;
  bool held_ = false;
  std::map<std::string, int> questions_;
  std::thread thread_;
};

int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// A body of a function, for a task.
struct Fn final : task::Body {
  explicit Fn(std::function<void()> f) : run(std::move(f)) {}
  void Run() override {
    run();
    ended = true;
  }
  void Done() override {}
  std::function<void()> run;
  bool ended = false;
};

// One event loop with its tasks, run on the test's thread.
struct Loop {
  boost::asio::io_context io;
  task::Pool pool{io};
  ~Loop() { pool.Stop(); }
  bool RunUntil(const std::function<bool()>& pred, Clock::duration limit = 10s) {
    auto until = Clock::now() + limit;
    while (!pred() && Clock::now() < until) {
      io.restart();
      io.run_for(5ms);
    }
    return pred();
  }
};

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

const std::string kHostNamePrefix = "could not translate host name \"";

// Lookups of distinct names, all waiting at once on tasks of one loop while
// the name server never answers: each gives up at its own deadline, and
// however many wait, the process has no more threads than before but the
// resolver's one.
TEST(Lookup, AHungServerCostsNoThreadPerLookup) {
  FakeNameServer server({}, /*mute=*/true);
  db::Resolver resolver({.servers = server.Address(), .max_pending = 1000});
  int before = ThreadCount();
  constexpr int kLookups = 300;
  Loop loop;
  std::vector<std::unique_ptr<Fn>> bodies;
  std::vector<db::HostAddresses> found(kLookups);
  int early = 0;
  for (int i = 0; i < kLookups; ++i) {
    bodies.push_back(std::make_unique<Fn>([&, i] {
      auto until = Clock::now() + 100ms;
      found[i] = resolver.LookUp("h" + std::to_string(i) + ".hung.test", until);
      early += Clock::now() < until;
    }));
    ASSERT_EQ(loop.pool.Run(*bodies.back()), task::Started::kWaiting);
  }
  int during = ThreadCount();
  ASSERT_TRUE(loop.RunUntil(
      [&] { return std::all_of(bodies.begin(), bodies.end(), [](auto& b) { return b->ended; }); }));
  EXPECT_LE(during, before + 1);
  EXPECT_LE(ThreadCount(), before + 1);
  EXPECT_EQ(early, 0);
  for (const auto& f : found) {
    EXPECT_TRUE(f.timed_out);
    EXPECT_TRUE(f.addresses.empty());
  }
  EXPECT_GT(server.Questions("h0.hung.test"), 0);  // the lookups did go to it
}

// Past the bound of distinct names in flight a new name fails at once, not
// waiting, while a name already in flight still joins its lookup.
TEST(Lookup, DistinctNamesInFlightAreBounded) {
  FakeNameServer server({}, /*mute=*/true);
  db::Resolver resolver({.servers = server.Address(), .max_pending = 3});
  Loop loop;
  std::vector<std::unique_ptr<Fn>> bodies;
  std::vector<db::HostAddresses> found(5);
  auto until = Clock::now() + 150ms;
  const char* names[] = {"a.hung.test", "b.hung.test", "c.hung.test", "d.hung.test", "a.hung.test"};
  const task::Started expected[] = {task::Started::kWaiting, task::Started::kWaiting,
                                    task::Started::kWaiting, task::Started::kEnded,
                                    task::Started::kWaiting};
  for (int i = 0; i < 5; ++i) {
    bodies.push_back(std::make_unique<Fn>([&, i] { found[i] = resolver.LookUp(names[i], until); }));
    EXPECT_EQ(loop.pool.Run(*bodies.back()), expected[i]) << names[i];
  }
  ASSERT_TRUE(loop.RunUntil(
      [&] { return std::all_of(bodies.begin(), bodies.end(), [](auto& b) { return b->ended; }); }));
  for (int i : {0, 1, 2, 4}) EXPECT_TRUE(found[i].timed_out) << names[i];
  EXPECT_FALSE(found[3].timed_out);
  EXPECT_EQ(found[3].error,
            kHostNamePrefix + "d.hung.test\" to address: too many host names being looked up (3)");
}

// A cancellation ends a wait long before its deadline, on a plain thread
// too; a context cancelled already asks the server nothing.
TEST(Lookup, ACancellationEndsTheWait) {
  FakeNameServer server({}, /*mute=*/true);
  db::Resolver resolver({.servers = server.Address()});
  context::WithCancel gone(context::Context::Background());
  gone.Cancel();
  auto at_once = resolver.LookUp("early.hung.test", Clock::now() + 30s, gone);
  EXPECT_TRUE(at_once.timed_out);

  context::WithCancel ctx(context::Context::Background());
  auto start = Clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  auto found = resolver.LookUp("late.hung.test", start + 30s, ctx);
  auto waited = Clock::now() - start;
  canceller.join();
  EXPECT_TRUE(found.timed_out);
  EXPECT_GE(waited, 20ms);
  EXPECT_LT(waited, 10s);  // the cancellation, not the deadline, ended it
  EXPECT_EQ(server.Questions("early.hung.test"), 0);
}

// Answers come back as numeric addresses, each once; a name the server
// does not know is an error that names it.
TEST(Lookup, AnsweredNames) {
  FakeNameServer server({
      {"both.test", {{"192.0.2.1", "192.0.2.2", "192.0.2.1"}, {"2001:db8::1"}}},
      {"v4.test", {{"192.0.2.7"}, {}}},
      {"v6.test", {{}, {"2001:db8::6", "2001:db8::6"}}},
  });
  db::Resolver resolver({.servers = server.Address()});
  struct Case {
    std::string name;
    std::vector<std::string> addresses;
    std::string error;
  };
  const Case cases[] = {
      {"both.test", {"192.0.2.1", "192.0.2.2", "2001:db8::1"}, ""},
      {"v4.test", {"192.0.2.7"}, ""},
      {"v6.test", {"2001:db8::6"}, ""},
      {"missing.test", {}, kHostNamePrefix + "missing.test\" to address: "},
  };
  for (const auto& c : cases) {
    auto found = resolver.LookUp(c.name, Clock::now() + 10s);
    EXPECT_FALSE(found.timed_out) << c.name;
    EXPECT_EQ(Sorted(found.addresses), c.addresses) << c.name;  // Sorted: no repeats either
    if (c.error.empty()) {
      EXPECT_EQ(found.error, "") << c.name;
    } else {
      EXPECT_EQ(found.error.substr(0, c.error.size()), c.error) << found.error;
      EXPECT_GT(found.error.size(), c.error.size()) << "the resolver's reason follows";
    }
  }
}

// Lookups of one name while its answer is on its way share one question
// per address family, and each gets the answer.
TEST(Lookup, WaitersOfOneNameShareOneQuery) {
  FakeNameServer server({{"shared.test", {{"192.0.2.9"}, {}}}});
  server.Hold();
  db::Resolver resolver({.servers = server.Address()});
  Loop loop;
  std::vector<std::unique_ptr<Fn>> bodies;
  std::vector<db::HostAddresses> found(8);
  for (std::size_t i = 0; i < found.size(); ++i) {
    bodies.push_back(std::make_unique<Fn>(
        [&, i] { found[i] = resolver.LookUp("shared.test", Clock::now() + 10s); }));
    ASSERT_EQ(loop.pool.Run(*bodies.back()), task::Started::kWaiting);
  }
  ASSERT_TRUE(loop.RunUntil([&] { return server.Questions("shared.test") == 2; }));
  server.Release();
  ASSERT_TRUE(loop.RunUntil(
      [&] { return std::all_of(bodies.begin(), bodies.end(), [](auto& b) { return b->ended; }); }));
  for (const auto& f : found) {
    EXPECT_EQ(f.error, "");
    EXPECT_EQ(f.addresses, std::vector<std::string>{"192.0.2.9"});
  }
  EXPECT_EQ(server.Questions("shared.test"), 2);  // A and AAAA, once
}

// localhost, the default DSN's host, comes from /etc/hosts: through the
// process-wide resolver, and before any name server (even a hung one).
TEST(Lookup, LocalhostFromTheHostsFile) {
  FakeNameServer server({}, /*mute=*/true);
  db::Resolver hung({.servers = server.Address()});
  const db::HostAddresses found[] = {db::LookUpHost("localhost", Clock::now() + 10s),
                                     hung.LookUp("localhost", Clock::now() + 10s)};
  for (const auto& f : found) {
    EXPECT_FALSE(f.timed_out);
    EXPECT_EQ(f.error, "");
    EXPECT_FALSE(f.addresses.empty());
    for (const auto& a : f.addresses) EXPECT_TRUE(a == "127.0.0.1" || a == "::1") << a;
  }
  EXPECT_EQ(server.Questions("localhost"), 0);
}

}  // namespace
