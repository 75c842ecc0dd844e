#include "internal/logs/line_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/task/task.hpp"

namespace {

using namespace std::chrono_literals;

// Waits for a state, with a generous bound.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds bound = 10s) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A pipe whose reader the test controls, its buffer shrunk to one page so
// that a stopped reader is felt after a few lines.
struct Pipe {
  Pipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int Reader() const { return fds[0]; }
  int Writer() const { return fds[1]; }
  // Reads until the text holds lines line feeds or the bound passes.
  std::string ReadLines(std::size_t lines, std::chrono::milliseconds bound = 10s) {
    std::string text;
    std::size_t seen = 0;
    auto until = std::chrono::steady_clock::now() + bound;
    char buf[65536];
    while (seen < lines && std::chrono::steady_clock::now() < until) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) seen += buf[i] == '\n';
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }
  int fds[2];
};

struct Fn final : task::Body {
  explicit Fn(std::function<void()> f) : run(std::move(f)) {}
  void Run() override { run(); }
  void Done() override {}
  std::function<void()> run;
};

// An event loop on a thread of its own with its tasks and a timer that
// ticks every millisecond: the proof that the loop goes on.
class Loop {
 public:
  Loop() {
    Tick();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Loop() { Stop(); }
  // Starts each function on a task of the loop.
  void Start(std::vector<std::function<void()>> fns) {
    for (auto& fn : fns) bodies_.push_back(std::make_unique<Fn>(std::move(fn)));
    boost::asio::post(io_, [this] {
      for (auto& body : bodies_) pool_.Run(*body);
    });
  }
  int Ticks() const { return ticks_; }
  // Stops the loop, then ends the tasks still waiting.
  void Stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    io_.stop();
    thread_.join();
    pool_.Stop();
  }

 private:
  void Tick() {
    timer_.expires_after(1ms);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      ++ticks_;
      Tick();
    });
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  task::Pool pool_{io_};
  boost::asio::steady_timer timer_{io_};
  std::atomic<int> ticks_{0};
  std::vector<std::unique_ptr<Fn>> bodies_;
  std::thread thread_;
};

std::string LineOf(int task, int i) {
  char head[32];
  int n = std::snprintf(head, sizeof head, "t%d l%d ", task, i);
  std::string line(100, 'x');
  line.replace(0, static_cast<std::size_t>(n), head, static_cast<std::size_t>(n));
  return line;
}

// Each task's lines, whole, once each and in the order written.
void ExpectEveryLineOnce(const std::string& text, int tasks, int lines) {
  std::vector<int> next(tasks, 0);
  std::size_t at = 0;
  int count = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << "unterminated line at " << at;
    std::string line = text.substr(at, nl - at);
    at = nl + 1;
    ASSERT_GT(line.size(), 20u);
    line.erase(0, 20);  // "2025/01/02 15:04:05 "
    int t = std::atoi(line.c_str() + 1);
    ASSERT_TRUE(t >= 0 && t < tasks) << line;
    ASSERT_EQ(line, LineOf(t, next[t])) << "line " << count;
    ++next[t];
    ++count;
  }
  EXPECT_EQ(count, tasks * lines);
}

// Requests write their lines from tasks of the event loops. With the
// reader stopped, the writing tasks wait for room and the loop goes on;
// once the reader reads again, every line arrives, whole and once.
constexpr std::size_t kCapacity = 64 * 1024;

// Starts tasks on the loop, each writing lines of its own, then counting
// itself finished.
void StartWriters(Loop& loop, logs::LineWriter& log, int tasks, int lines,
                  std::atomic<int>& finished) {
  std::vector<std::function<void()>> writers;
  for (int t = 0; t < tasks; ++t) {
    writers.push_back([&log, &finished, t, lines] {
      for (int i = 0; i < lines; ++i) log.Write(LineOf(t, i));
      ++finished;
    });
  }
  loop.Start(std::move(writers));
}

TEST(LineWriter, AStoppedReaderHoldsUpTheWritingTasksNotTheirLoop) {
  constexpr int kTasks = 4, kLines = 2000;  // 800 KB, far beyond the room
  Pipe pipe;
  logs::LineWriter log(pipe.Writer(), {.capacity = kCapacity});
  Loop loop;
  std::atomic<int> finished{0};
  StartWriters(loop, log, kTasks, kLines, finished);

  EXPECT_TRUE(WaitFor([&] { return loop.Ticks() >= 100; })) << "the loop stopped with the log";
  // Held up, with no more queued than the room, what the pipe holds and a
  // line of each task.
  EXPECT_LT(finished, kTasks);
  EXPECT_LE(log.Queued(), kCapacity + 4096 + kTasks * 121);
  std::string text = pipe.ReadLines(kTasks * kLines);
  EXPECT_TRUE(WaitFor([&] { return finished == kTasks; }));
  ExpectEveryLineOnce(text, kTasks, kLines);
}

// A loop that shuts down ends the tasks' wait for room: their lines are
// queued all the same, and none is lost once the reader reads again.
TEST(LineWriter, ALoopShuttingDownEndsTheWaitForRoom) {
  constexpr int kTasks = 3, kLines = 1000;
  Pipe pipe;
  logs::LineWriter log(pipe.Writer(), {.capacity = kCapacity});
  Loop loop;
  std::atomic<int> finished{0};
  StartWriters(loop, log, kTasks, kLines, finished);
  // Full: no room for another line (the batch being written counts).
  EXPECT_TRUE(WaitFor([&] { return log.Queued() + 2 * 100 > kCapacity; }));
  loop.Stop();
  EXPECT_EQ(finished, kTasks);
  std::string text = pipe.ReadLines(kTasks * kLines);
  ExpectEveryLineOnce(text, kTasks, kLines);
}

// Off a task (start-up, the event loop itself) nothing waits for room, and a
// line larger than the room goes out whole.
TEST(LineWriter, OffATaskNothingWaits) {
  constexpr int kLines = 2000;
  Pipe pipe;
  logs::LineWriter log(pipe.Writer(), {.capacity = 4096});
  std::atomic<bool> done{false};
  std::string huge(3 * 4096, 'h');
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) log.Write(LineOf(0, i));
    log.Write(huge);
    done = true;
  });
  EXPECT_TRUE(WaitFor([&] { return done.load(); })) << "a writer off a task waited";
  std::string text = pipe.ReadLines(kLines + 1);
  writer.join();
  std::size_t last = text.rfind('\n', text.size() - 2);
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(text.substr(last + 1 + 20), huge + "\n");
  ExpectEveryLineOnce(text.substr(0, last + 1), 1, kLines);
}

// The process log's lines carry outside text: one line each, escaped, quotes
// and plain ASCII as written; a block keeps its own lines and no prefix.
TEST(LineWriter, EscapingLogsAndBlocks) {
  Pipe pipe;
  {
    logs::LineWriter log(pipe.Writer(), {.escape = true});
    log.Write("ERROR: relation \"x\\y\" does not exist (SQLSTATE 42P01)");
    log.Printf("bad %s", "thing\n2031/01/02 03:04:05 Server Port: :443\x1b]0;owned\x07");
    log.WriteBlock("\n panic: text\n\nraised at:\n");
  }  // written out before it ends
  std::string text = pipe.ReadLines(6);
  ASSERT_GT(text.size(), 40u);
  std::size_t second = text.find('\n') + 1;
  std::size_t third = text.find('\n', second) + 1;
  EXPECT_EQ(text.substr(20, second - 20),
            "ERROR: relation \"x\\y\" does not exist (SQLSTATE 42P01)\n");
  EXPECT_EQ(text.substr(second + 20, third - second - 20),
            "bad thing\\x0a2031/01/02 03:04:05 Server Port: :443\\x1b]0;owned\\x07\n");
  EXPECT_EQ(text.substr(third), "\n panic: text\n\nraised at:\n");
}

}  // namespace
