#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "internal/stages/recover_failures.hpp"
#include "internal/stages/throw_stack.hpp"
#include "tests/stages/fakes.hpp"

namespace {

using namespace testkit;

struct Custom {
  int code;
};

[[gnu::noinline]] void ThrowBoom() {
  throw std::runtime_error("boom");
}

[[gnu::noinline]] int OutOfRange() {
  std::vector<int> v;
  return v.at(3);
}

// Runs a failing function through recoverFailures; returns the report.
std::string ReportOf(const std::function<void()>& fail, FakeWriter& w) {
  auto handler =
      stages::recoverFailures([&](web::ResponseWriter&, const web::Request&) { fail(); });
  web::RequestData data;
  CapturedFd err(STDERR_FILENO);
  handler(w, web::Request(data, "a:1"));
  err.Restore();
  return err.Text();
}

std::string MarkedFrame(const std::string& report) {
  for (const auto& line : Lines(report)) {
    if (line.rfind("-> ", 0) == 0) return line;
  }
  return "";
}

TEST(RecoverFailures, ReportStartsWithEmptyLineAndPanic) {
  FakeWriter w;
  std::string report = ReportOf(ThrowBoom, w);
  auto lines = Lines(report);
  ASSERT_GE(lines.size(), 2u) << report;
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], " panic: boom");
  EXPECT_NE(MarkedFrame(report).find("ThrowBoom"), std::string::npos) << report;
  EXPECT_EQ(report.find("\x1b["), std::string::npos);  // standard output is not a terminal
  EXPECT_EQ(w.sent, std::vector<int>{500});
  EXPECT_TRUE(w.body.empty());
}

TEST(RecoverFailures, FailureTexts) {
  struct Case {
    std::function<void()> fail;
    std::string text;
  };
  const Case cases[] = {
      {[] { throw std::logic_error("logic"); }, "logic"},
      {[] { throw "a C string"; }, "a C string"},
      {[] { throw std::string("a string"); }, "a string"},
      {[] { throw 42; }, "exception of type int"},
      {[] { throw Custom{1}; }, "exception of type (anonymous namespace)::Custom"},
      // Text from outside (a database message quoting a client) adds no
      // line to the report and sends the terminal nothing; quotes stay.
      {[] { throw std::runtime_error("bad \"x\"\n2031/01/02 03:04:05 forged\x1b[2J\r"); },
       "bad \"x\"\\x0a2031/01/02 03:04:05 forged\\x1b[2J\\x0d"},
  };
  for (const auto& c : cases) {
    FakeWriter w;
    std::string report = ReportOf(c.fail, w);
    auto lines = Lines(report);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], " panic: " + c.text);
    EXPECT_EQ(report.find_first_of("\r\x1b"), std::string::npos) << report;
    EXPECT_EQ(w.sent, std::vector<int>{500});
  }
}

// Throws inside the C++ runtime library are recorded too.
TEST(RecoverFailures, StackOfLibraryThrow) {
  FakeWriter w;
  std::string report = ReportOf([] { OutOfRange(); }, w);
  // Frame names of a stripped library may be missing; its file name is not.
  std::string marked = MarkedFrame(report);
  EXPECT_TRUE(marked.find("__throw_out_of_range") != std::string::npos ||
              marked.find("libstdc++") != std::string::npos)
      << report;
  // The stack goes on into the caller: by name where symbols allow it (an
  // optimised build may keep no name for a local function), else by binary.
  EXPECT_TRUE(report.find("OutOfRange") != std::string::npos ||
              report.find("stages_test") != std::string::npos)
      << report;
}

// The stack is the one of the failure itself, not of the last throw seen on
// the thread, nor of where it was caught.
TEST(RecoverFailures, StackSurvivesNestedThrowAndRethrow) {
  FakeWriter w;
  std::string report = ReportOf(
      [] {
        try {
          ThrowBoom();
        } catch (...) {
          try {
            throw 1;
          } catch (int) {
          }
          throw;
        }
      },
      w);
  EXPECT_NE(MarkedFrame(report).find("ThrowBoom"), std::string::npos) << report;
}

TEST(RecoverFailures, FailureFromAnotherThreadShowsWhereCaught) {
  std::exception_ptr failure;
  std::thread([&] {
    try {
      ThrowBoom();
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  EXPECT_TRUE(stages::ThrowStackOf(failure).empty());
  FakeWriter w;
  std::string report = ReportOf([&] { std::rethrow_exception(failure); }, w);
  auto lines = Lines(report);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[1], " panic: boom");
  EXPECT_EQ(lines[3], "caught at (no stack was recorded where it was raised):");
  EXPECT_EQ(MarkedFrame(report), "");
  EXPECT_NE(report.find("ReportOf"), std::string::npos) << report;
}

TEST(RecoverFailures, ColourOnlyWhenAsked) {
  std::exception_ptr failure;
  try {
    ThrowBoom();
  } catch (...) {
    failure = std::current_exception();
  }
  auto frames = stages::ThrowStackOf(failure);
  ASSERT_FALSE(frames.empty());
  std::string plain = stages::FailureReport("boom", frames, true, false);
  std::string coloured = stages::FailureReport("boom", frames, true, true);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[31m-> "), std::string::npos);
  EXPECT_EQ(Lines(coloured)[1], " panic: boom");
}

TEST(RecoverFailures, AbortPassesUnchanged) {
  auto handler = stages::recoverFailures(
      [](web::ResponseWriter&, const web::Request&) { throw web::AbortResponse{}; });
  web::RequestData data;
  FakeWriter w;
  EXPECT_THROW(handler(w, web::Request(data, "a:1")), web::AbortResponse);
  EXPECT_TRUE(w.sent.empty());
}

TEST(RecoverFailures, NoFailureNoReport) {
  FakeWriter w;
  EXPECT_EQ(ReportOf([] {}, w), "");
  EXPECT_TRUE(w.sent.empty());
}

}  // namespace
