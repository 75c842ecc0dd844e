// The five stages together, around a router of test-only routes.
#include "tests/stages/chain.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <stdexcept>
#include <thread>

namespace {

using namespace testkit;

using namespace std::chrono_literals;

// Has no std::exception base, so a handler that catches only that type would miss it.
struct NotAnException {
  int code;
};

// One route for each way a handler can end: writing, staying silent, throwing, outlasting the
// deadline or aborting. The tests compare what the stages make of each.
void AddTestRoutes(web::Router& router) {
  router.Get("/ok", [](web::ResponseWriter& w, const web::Request&) { w.Write("Good"); });
  router.Get("/silent", [](web::ResponseWriter&, const web::Request&) {});
  router.Get("/continue", [](web::ResponseWriter& w, const web::Request&) {
    // 100 is an interim status, so the 200 after it still counts as the final one.
    w.WriteHeader(100);
    w.WriteHeader(200);
    w.Write("ok");
  });
  router.Get("/throw-before",
             [](web::ResponseWriter&, const web::Request&) { throw std::runtime_error("boom"); });
  router.Get("/throw-after", [](web::ResponseWriter& w, const web::Request&) {
    w.WriteHeader(201);
    w.Write("x");
    throw std::runtime_error("late boom");
  });
  router.Get("/throw-other",
             [](web::ResponseWriter&, const web::Request&) { throw NotAnException{7}; });
  // Waits for the context rather than a fixed time, so it ends soon after the deadline, whatever
  // limit the chain was given.
  router.Get("/slow", [](web::ResponseWriter&, const web::Request& r) {
    while (!r.Context().Done()) std::this_thread::sleep_for(1ms);
  });
  // The write commits status 200 before the deadline passes, so no 504 can replace it.
  router.Get("/slow-after-write", [](web::ResponseWriter& w, const web::Request& r) {
    w.Write("early");
    while (!r.Context().Done()) std::this_thread::sleep_for(1ms);
  });
  router.Get("/slow-throw", [](web::ResponseWriter&, const web::Request& r) {
    while (!r.Context().Done()) std::this_thread::sleep_for(1ms);
    throw std::runtime_error("too late");
  });
  router.Get("/abort",
             [](web::ResponseWriter&, const web::Request&) { throw web::AbortResponse{}; });
  // Shows what the outer stages handed inwards, as "id|address".
  router.Get("/echo", [](web::ResponseWriter& w, const web::Request& r) {
    w.Write(r.Scope().request_id);
    w.Write("|");
    w.Write(r.RemoteAddr());
  });
}

struct StatusCase {
  const char* name;
  const char* method;
  const char* target;
  std::vector<int> sent;  // statuses that reached the client, in order
  // Can differ from sent: a handler that writes nothing leaves sent empty and logs 000, yet the
  // client sees 200.
  int client_status;      // the final status the client sees
  // Inserted into a regular expression as it stands, so it must stay free of special characters.
  const char* logged;     // "<status> <bytes>B"
  bool report;            // a failure report on standard error
  // With this header a failure is still reported, but no 500 is sent.
  bool upgrade = false;   // "Connection: Upgrade"
};

// GoogleTest finds this overload by argument lookup and prints the case name in place of the raw
// bytes.
void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << c.name;
}

class StatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusTest, SentAndLogged) {
  const StatusCase& c = GetParam();
  // Short enough that the routes waiting for the deadline end quickly, while the others should
  // finish well before it.
  Chain chain(30ms);
  AddTestRoutes(chain.Router());
  // The given id makes the start of the log line predictable: "[t] ".
  TestRequest req(c.method, c.target,
                  c.upgrade ? Fields{{"Connection", "Upgrade"}, {"X-Request-Id", "t"}}
                            : Fields{{"X-Request-Id", "t"}});
  FakeWriter w;
  CapturedFd err(STDERR_FILENO);
  std::string line = chain.Serve(w, req);
  err.Restore();

  EXPECT_EQ(w.sent, c.sent);
  EXPECT_EQ(w.ClientStatus(), c.client_status);
  // The units are alternatives in a group, not a character class, because µ takes two bytes in
  // UTF-8. regex_match must cover the whole line, so extra text fails too.
  std::regex shape(std::string("\\[t\\] \".*\" from 10\\.0\\.0\\.1:5555 - ") + c.logged +
                   " in [0-9.]+(ns|µs|ms|s)");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
  EXPECT_EQ(err.Text().find(" panic: ") != std::string::npos, c.report) << err.Text();
}

// A status already sent wins over a later failure: /throw-after keeps 201 with 1 byte, and
// /slow-after-write keeps 200 with the 5 bytes of "early". Before any write, a throw gives 500, or
// 504 once the deadline has passed, and is reported either way.
INSTANTIATE_TEST_SUITE_P(
    Routes, StatusTest,
    ::testing::Values(
        StatusCase{"Ok", "GET", "/ok", {200}, 200, "200 4B", false},
        StatusCase{"WritesNothing", "GET", "/silent", {}, 200, "000 0B", false},
        StatusCase{"InterimThenFinal", "GET", "/continue", {100, 200}, 200, "200 2B", false},
        StatusCase{"ThrowsBeforeWriting", "GET", "/throw-before", {500}, 500, "500 0B", true},
        StatusCase{"ThrowsAfterWriting", "GET", "/throw-after", {201}, 201, "201 1B", true},
        StatusCase{"ThrowsNonStdType", "GET", "/throw-other", {500}, 500, "500 0B", true},
        StatusCase{"ThrowsWithUpgrade", "GET", "/throw-before", {}, 200, "000 0B", true, true},
        StatusCase{"PastDeadline", "GET", "/slow", {504}, 504, "504 0B", false},
        StatusCase{
            "PastDeadlineAfterWriting", "GET", "/slow-after-write", {200}, 200, "200 5B", false},
        StatusCase{"ThrowsPastDeadline", "GET", "/slow-throw", {504}, 504, "504 0B", true},
        StatusCase{"NotFound", "GET", "/nowhere", {404}, 404, "404 19B", false},
        StatusCase{"MethodNotAllowed", "POST", "/ok", {405}, 405, "405 0B", false}),
    [](const auto& info) { return info.param.name; });

// Only the exact value "Upgrade" holds back the 500. Another case, a trailing space or a list that
// contains the word all get the usual answer.
TEST(Chain, UpgradeMustMatchExactly) {
  Chain chain;
  AddTestRoutes(chain.Router());
  for (std::string_view value : {"upgrade", "Upgrade ", "keep-alive, Upgrade"}) {
    TestRequest req("GET", "/throw-before", {{"Connection", value}});
    FakeWriter w;
    CapturedFd err(STDERR_FILENO);
    chain.Serve(w, req);
    EXPECT_EQ(w.sent, std::vector<int>{500}) << value;
  }
}

// The abort still reaches the server, which drops the connection; past the
// deadline the log tells why, with 504 rather than no status at all.
TEST(Chain, AbortPastDeadlinePassesThroughAndIsLoggedAs504) {
  // One nanosecond has passed by the time the handler runs, so the abort always comes after the
  // deadline.
  Chain chain(1ns);
  AddTestRoutes(chain.Router());
  TestRequest req("GET", "/abort", {{"X-Request-Id", "a"}});
  FakeWriter w;
  CapturedFd err(STDERR_FILENO);
  // Serve stores the log line before it rethrows, which is why LastLogged can be read below.
  EXPECT_THROW(chain.Serve(w, req), web::AbortResponse);
  err.Restore();
  EXPECT_EQ(w.sent, std::vector<int>{504});
  // An abort is deliberate, so unlike other exceptions it leaves no failure report.
  EXPECT_EQ(err.Text(), "");
  EXPECT_NE(chain.LastLogged().find("] \"GET http://example.com/abort HTTP/1.1\" from "),
            std::string::npos);
  EXPECT_NE(chain.LastLogged().find(" - 504 0B in "), std::string::npos) << chain.LastLogged();
}

TEST(Chain, AbortBeforeDeadlineLogsNoStatus) {
  // The default limit is far off, so the abort alone decides the outcome: nothing is sent and the
  // log shows 000.
  Chain chain;
  AddTestRoutes(chain.Router());
  TestRequest req("GET", "/abort", {{"X-Request-Id", "a"}});
  FakeWriter w;
  CapturedFd err(STDERR_FILENO);
  EXPECT_THROW(chain.Serve(w, req), web::AbortResponse);
  err.Restore();
  EXPECT_TRUE(w.sent.empty());
  EXPECT_NE(chain.LastLogged().find(" - 000 0B in "), std::string::npos) << chain.LastLogged();
}

TEST(Chain, LogLineShape) {
  Chain chain;
  AddTestRoutes(chain.Router());
  // The query must reach the log as it was sent, with %20 left undecoded.
  TestRequest req("GET", "/ok?x=1&y=%20", {{"X-Request-Id", "abc-123"}});
  // Makes the request HTTP/1.0, to show that the logged version comes from the request.
  req.data.version_minor = 0;
  FakeWriter w;
  std::string line = chain.Serve(w, req, "192.0.2.7:40000");
  // Checked on the raw text, because Serve cuts these 20 characters off the line it returns.
  EXPECT_TRUE(std::regex_match(chain.LastLogged().substr(0, 20),
                               std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )")))
      << chain.LastLogged();
  EXPECT_EQ(chain.LastLogged().back(), '\n');
  std::regex shape(
      R"(\[abc-123\] "GET http://example\.com/ok\?x=1&y=%20 HTTP/1\.0" from 192\.0\.2\.7:40000 - )"
      R"(200 4B in [0-9]+(\.[0-9]+)?(ns|µs|ms|s))");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST(Chain, InnerStagesSeeIdAndAddress) {
  Chain chain;
  AddTestRoutes(chain.Router());
  // The address from X-Real-IP replaces the connection's own, and it arrives without a port.
  TestRequest req("GET", "/echo", {{"X-Request-Id", "given"}, {"X-Real-IP", "203.0.113.9"}});
  FakeWriter w;
  chain.Serve(w, req);
  EXPECT_EQ(w.body, "given|203.0.113.9");
}

// Ids have the form host/random-number. Two requests without a usable id must get the same prefix
// and consecutive numbers.
TEST(Chain, GeneratedIdsShareThePrefixAndCount) {
  Chain chain;
  AddTestRoutes(chain.Router());
  // An empty header counts as absent.
  TestRequest absent("GET", "/echo");
  TestRequest empty("GET", "/echo", {{"X-Request-Id", ""}});
  FakeWriter w1, w2;
  chain.Serve(w1, absent);
  chain.Serve(w2, empty);
  // The /echo body is "id|address", so the part before the bar is the id.
  std::string id1 = w1.body.substr(0, w1.body.find('|'));
  std::string id2 = w2.body.substr(0, w2.body.find('|'));

  std::string prefix(stages::RequestIDPrefix());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(prefix, m, std::regex("(.+)/([A-Za-z0-9]{10})"))) << prefix;
  // The zeroed buffer and the length one short of it keep the name terminated even if it is cut
  // off.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(m[1], host[0] != '\0' ? std::string(host) : "localhost");

  // The host name may hold dots or other special characters, so each is escaped: "a.b/" becomes
  // "a\.b\/" and matches only itself.
  std::regex shape(std::regex_replace(prefix, std::regex(R"([.^$|()\[\]{}*+?\\/])"), R"(\$&)") +
                   "-([0-9]{6,})");
  ASSERT_TRUE(std::regex_match(id1, m, shape)) << id1;
  // Read out now, because the next match overwrites m.
  unsigned long n1 = std::stoul(m[1]);
  ASSERT_TRUE(std::regex_match(id2, m, shape)) << id2;
  // Only the difference is checked, since earlier tests in the same process may already have drawn
  // numbers.
  EXPECT_EQ(std::stoul(m[1]), n1 + 1);
  EXPECT_NE(chain.AllLogged().find("[" + id1 + "] "), std::string::npos);
}

// FormatRequestID fills the buffer and returns the length, with no terminator relied on. Numbers
// are padded to six digits and simply grow beyond that.
TEST(RequestID, Format) {
  char out[stages::kMaxGeneratedID];
  EXPECT_EQ(std::string_view(out, stages::FormatRequestID("h/abcdefghij", 1, out)),
            "h/abcdefghij-000001");
  EXPECT_EQ(std::string_view(out, stages::FormatRequestID("h/abcdefghij", 1000000, out)),
            "h/abcdefghij-1000000");
  // The longest case here: 64 host characters, 11 for the slash and random part, a dash and 20
  // digits make 96, which the buffer must hold.
  EXPECT_EQ(std::string_view(out, stages::FormatRequestID(std::string(64, 'h') + "/abcdefghij",
                                                          UINT64_MAX, out)),
            std::string(64, 'h') + "/abcdefghij-18446744073709551615");
}

// Uses logRequest without a writer and without the other stages, so the check starts at the quoted
// request rather than at an id.
TEST(Chain, DefaultLogIsStandardOutput) {
  auto router = web::Router::New();
  router->Use(stages::logRequest);
  router->Get("/ok", [](web::ResponseWriter& w, const web::Request&) { w.Write("Good"); });
  TestRequest req("GET", "/ok");
  FakeWriter w;
  web::Request r(req.data, "10.0.0.1:1");
  // Capture begins before the request is served and ends before the text is read, so it holds just
  // this request's output.
  CapturedFd out(STDOUT_FILENO);
  router->ServeHTTP(w, r);
  out.Restore();
  std::string text = out.Text();
  ASSERT_EQ(Lines(text).size(), 1u) << text;
  EXPECT_NE(text.find(" \"GET http://example.com/ok HTTP/1.1\" from 10.0.0.1:1 - 200 4B in "),
            std::string::npos)
      << text;
}

// First a request without a deadline of its own gets the full limit, then one with a nearer
// deadline keeps it. The context and the scope must agree in both.
TEST(LimitRequestTime, KeepsAnEarlierDeadline) {
  auto handler = stages::limitRequestTime([](web::ResponseWriter&, const web::Request& r) {
    auto deadline = r.Context().Deadline();
    ASSERT_TRUE(deadline.IsSet());
    EXPECT_EQ(r.Scope().deadline, deadline);
    auto left = deadline.Left();
    // A range, because some time passes before the handler looks: at most 60 s are left, and 50 s
    // allows for a slow machine.
    EXPECT_GT(left, 50s);
    EXPECT_LE(left, 60s);
  });
  TestRequest req("GET", "/");
  FakeWriter w;
  handler(w, web::Request(req.data, "a:1"));

  // Five seconds is well inside the limit, so a stage that replaced the deadline instead of
  // keeping the earlier one would fail the equality below.
  auto sooner = context::Clock::now() + 5s;
  context::WithDeadline tight(context::Context::Background(), sooner);
  auto keep = stages::limitRequestTime([&](web::ResponseWriter&, const web::Request& r) {
    EXPECT_EQ(r.Context().Deadline().When(), sooner);
    EXPECT_EQ(r.Scope().deadline.When(), sooner);
  });
  keep(w, web::Request(req.data, "a:1", tight));
  // Both calls shared this writer, so neither sent a status: a deadline that has not passed adds
  // nothing to the answer.
  EXPECT_TRUE(w.sent.empty());
}

}  // namespace
