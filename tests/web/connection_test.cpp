// The server connection against hostile and unusual clients, in process: one
// worker over socket pairs, raw bytes in and out.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/exchange.hpp"

namespace {

using testkit::Client;
using testkit::Exchange;
using testkit::Response;
using namespace std::chrono_literals;

// Answers every request with its body, and remembers the paths it served.
struct Echo {
  std::mutex mu;
  std::vector<std::string> paths;

  web::Handler Handler() {
    return [this](web::ResponseWriter& w, const web::Request& r) {
      {
        std::lock_guard lock(mu);
        paths.emplace_back(r.Path());
      }
      w.Header().Set("X-Host", r.Host());
      w.Write(r.Body());
    };
  }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu);
    return paths;
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(paths, {});
  }
};

// A body that would be a second request if it were read as one.
const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";

std::string Post(const std::string& fields, const std::string& body) {
  return "POST /in HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n" + body;
}

std::string Chunked(const std::string& data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", data.size());
  return std::string(size) + "\r\n" + data + "\r\n0\r\n\r\n";
}

struct FramingCase {
  const char* name;
  std::string request;
  int status;        // of the one response expected
  bool closes;       // the server ends the connection after it
  std::string body;  // expected echo, for 200
};

class Framing : public ::testing::TestWithParam<FramingCase> {};

// Each request is followed by another on the same connection: a framing
// that is refused must end the connection, so the second is never served,
// and no body may ever be served as a request.
TEST_P(Framing, OneAnswerAndNoSmuggling) {
  const FramingCase& c = GetParam();
  Echo echo;
  Exchange exchange(echo.Handler());
  Client client = exchange.Connect();
  ASSERT_TRUE(client.Send(c.request + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto responses = client.ReadResponses(2);
  ASSERT_GE(responses.size(), 1u);
  EXPECT_EQ(responses[0].result_int(), c.status);
  if (c.status == 200) EXPECT_EQ(responses[0].body(), c.body);
  if (c.closes) {
    EXPECT_EQ(responses.size(), 1u);
    client.Read();
    EXPECT_TRUE(client.Closed());
  } else {
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[1].result_int(), 200);
  }
  for (const auto& path : echo.Paths()) EXPECT_NE(path, "/smuggled");
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Framing,
    ::testing::Values(
        FramingCase{"length", Post("Content-Length: 3\r\n", "abc"), 200, false, "abc"},
        FramingCase{"equal_lengths", Post("Content-Length: 3\r\nContent-Length: 3\r\n", "abc"), 200,
                    false, "abc"},
        FramingCase{"chunked", Post("Transfer-Encoding: chunked\r\n", Chunked("abc")), 200, false,
                    "abc"},
        FramingCase{"chunked_any_case", Post("Transfer-Encoding:  CHUNKED \r\n", Chunked("abc")),
                    200, false, "abc"},
        FramingCase{"chunked_with_trailer",
                    Post("Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n"), 200,
                    false, "abc"},
        FramingCase{"chunked_with_extension",
                    Post("Transfer-Encoding: chunked\r\n", "3;a=b\r\nabc\r\n0;c\r\n\r\n"), 200,
                    false, "abc"},
        FramingCase{"chunked_twice",
                    Post("Transfer-Encoding: chunked, chunked\r\n", Chunked(kSmuggled)), 400, true},
        FramingCase{"chunked_twice_any_case",
                    Post("Transfer-Encoding: CHUNKED, chunked\r\n", Chunked(kSmuggled)), 400, true},
        FramingCase{"chunked_on_two_lines",
                    Post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
                         Chunked(kSmuggled)),
                    400, true},
        FramingCase{"space_in_coding",
                    Post("Transfer-Encoding: x y, chunked\r\n", Chunked(kSmuggled)), 400, true},
        FramingCase{"not_a_token", Post("Transfer-Encoding: @, chunked\r\n", Chunked(kSmuggled)),
                    400, true},
        FramingCase{"quoted_coding",
                    Post("Transfer-Encoding: \"x\", chunked\r\n", Chunked(kSmuggled)), 400, true},
        FramingCase{"empty_element", Post("Transfer-Encoding: , chunked\r\n", Chunked(kSmuggled)),
                    400, true},
        FramingCase{"chunked_with_parameter",
                    Post("Transfer-Encoding: chunked;a=b\r\n", Chunked(kSmuggled)), 400, true},
        FramingCase{"other_coding_first",
                    Post("Transfer-Encoding: gzip, chunked\r\n", Chunked(kSmuggled)), 501, true},
        FramingCase{"quoted_parameter_with_comma",
                    Post("Transfer-Encoding: gzip;q=\"a,b\", chunked\r\n", Chunked(kSmuggled)), 501,
                    true},
        FramingCase{"other_coding_alone", Post("Transfer-Encoding: gzip\r\n", kSmuggled), 501,
                    true},
        FramingCase{
            "other_coding_on_second_line",
            Post("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", Chunked(kSmuggled)),
            400, true},
        FramingCase{"chunked_then_other", Post("Transfer-Encoding: chunked, gzip\r\n", kSmuggled),
                    501, true},
        FramingCase{"length_and_chunked",
                    Post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", Chunked(kSmuggled)),
                    400, true},
        FramingCase{"chunked_and_length",
                    Post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", Chunked(kSmuggled)),
                    400, true},
        FramingCase{"length_list", Post("Content-Length: 1, 1\r\n", "a" + kSmuggled), 400, true},
        FramingCase{"differing_lengths",
                    Post("Content-Length: 1\r\nContent-Length: 2\r\n", "ab" + kSmuggled), 400,
                    true},
        FramingCase{"folded_transfer_encoding",
                    Post("Transfer-Encoding:\r\n chunked\r\n", Chunked(kSmuggled)), 400, true},
        FramingCase{"folded_length", Post("Content-Length:\r\n 3\r\n", "abc" + kSmuggled), 400,
                    true},
        FramingCase{"folded_other_field", Post("X-A: 1\r\n\t2\r\nContent-Length: 0\r\n", ""), 400,
                    true},
        // Heads longer than one read of the server.
        FramingCase{"folded_line_past_first_read",
                    "GET /h HTTP/1.1\r\nHost: x\r\nX-Folded: a\r\n b\r\nX-Pad: " +
                        std::string(100000, 'p') + "\r\n\r\n",
                    400, true},
        FramingCase{
            "folded_transfer_encoding_past_first_read",
            Post("Transfer-Encoding:\r\n chunked\r\nX-Pad: " + std::string(100000, 'p') + "\r\n",
                 Chunked(kSmuggled)),
            400, true},
        FramingCase{"folded_trailer",
                    Post("Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\nX-T: a\r\n b\r\n\r\n"),
                    400, true},
        // HTTP/1.0 knows no transfer codings: answered, then the connection ends.
        FramingCase{
            "chunked_in_http10",
            "POST /in HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" +
                Chunked("abc"),
            200, true, "abc"},
        FramingCase{"extra_word_in_request_line", "GET / HTTP/1.1 extra\r\nHost: x\r\n\r\n", 400,
                    true},
        FramingCase{"unknown_version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505, true},
        FramingCase{"malformed_version", "GET / HTTP/1.x\r\nHost: x\r\n\r\n", 400, true},
        // Host is held to the host grammar, also when folded or in the target.
        FramingCase{"folded_host", "GET / HTTP/1.1\r\nHost: x\r\n y\r\n\r\n", 400, true},
        FramingCase{"bad_authority_in_target", "GET http://a\"b/ HTTP/1.1\r\nHost: x\r\n\r\n", 400,
                    true},
        // An absolute-form target without a host is invalid, whatever Host says.
        FramingCase{"empty_host_in_target", "GET http:///h HTTP/1.1\r\nHost: x\r\n\r\n", 400, true},
        FramingCase{"empty_host_after_userinfo", "GET http://@/h HTTP/1.1\r\nHost: x\r\n\r\n", 400,
                    true},
        FramingCase{"empty_host_with_port", "GET http://:80/h HTTP/1.1\r\nHost: x\r\n\r\n", 400,
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// A bare line feed ends a line as well as CR LF does, or the request is
// refused as malformed; it is never taken for an unknown version.
TEST(Framing, BareLineFeedsAreNotAVersionError) {
  Echo echo;
  Exchange exchange(echo.Handler());
  Client client = exchange.Connect();
  ASSERT_TRUE(client.Send("GET /v1/health HTTP/1.1\nHost: x\n\n"));
  auto responses = client.ReadResponses(1);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_TRUE(responses[0].result_int() == 200 || responses[0].result_int() == 400)
      << responses[0].result_int();
}

// Only a well-formed request line is refused for its version (505); every
// other malformed line is a bad request, whatever it ends with.
TEST(RequestLine, OnlyAWellFormedLineIsRefusedForItsVersion) {
  struct Case {
    std::string line;  // CR LF follows, unless the line holds its own end
    int status;
  };
  const Case cases[] = {
      {"GET /h HTTP/2.0", 505},          {"GET /h HTTP/0.9", 505},
      {"GET /h HTTP/3.7", 505},          {"GET http://x/h HTTP/2.0", 505},
      {"GET /h HTTP/1.2", 505},  // well formed, and not a version read here
      {"GET /v1/he alth HTTP/1.1", 400}, {"GET /v1/health  HTTP/1.1", 400},
      {"GET  /h HTTP/2.0", 400},         {"GET /h HTTP/1.1 HTTP/1.1", 400},
      {"GET /h HTTP/2.0 ", 400},         {"GET /h HTTP/2.0\t", 400},
      {"GET\t/h HTTP/2.0", 400},         {" GET /h HTTP/2.0", 400},
      {"GET /h http/2.0", 400},          {"GET /h HTTP/20", 400},
      {"GET /h HTTP/2.", 400},           {"GET /h HTTP/1.10", 400},
      {"GET /h HTTP/11.1", 400},         {"GET /h\x01 HTTP/2.0", 400},
      {"GET /h\x7f HTTP/2.0", 400},      {"G@T /h HTTP/2.0", 400},
      {"GET /h HTTP/2.0\n", 400},        {"GET /h HTTP/2.0\r\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Echo echo;
    Exchange exchange(echo.Handler());
    Client client = exchange.Connect();
    bool ends = c.line.back() == '\n';
    client.Send(c.line + (ends ? "" : "\r\n") + "Host: x\r\n\r\n");
    auto responses = client.ReadResponses(1);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].result_int(), c.status);
    client.Read();
    EXPECT_TRUE(client.Closed());
    EXPECT_TRUE(echo.Paths().empty());
  }
}

// A head is read once all of it is in, but a request line that cannot be
// one is refused as soon as it shows: a client that does not speak HTTP
// (here, a TLS hello) gets its answer without waiting for a timeout.
TEST(RequestLine, AnUnfinishedMalformedLineIsRefusedAtOnce) {
  for (std::string start :
       {std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11), std::string("GET /h\x01"),
        std::string("GET /h HTTP/1.1x"), std::string("GET /h HTTP/2.0\r\r")}) {
    SCOPED_TRACE(start);
    Echo echo;
    Exchange exchange(echo.Handler());
    Client client = exchange.Connect();
    ASSERT_TRUE(client.Send(start));
    auto responses = client.ReadResponses(1);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].result_int(), 400);
  }
}

TEST(Host, OnlyValidHostsAreServed) {
  struct Case {
    std::string host;
    bool valid;
  };
  const Case cases[] = {
      {"example.com", true},
      {"example.com:8080", true},
      {"127.0.0.1:80", true},
      {"[::1]", true},
      {"[2001:db8::1]:443", true},
      {"", true},
      {"xn--bcher-kva.example", true},
      {"a%41b", true},
      {"a/b@c\"<>", false},
      {"a b", false},
      {"x:y", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[fe80::1%25eth0]", false},
      {"[zz::1]", false},
      {"a%4", false},
      {"a:1:2", false},
  };
  for (const auto& c : cases) {
    Echo echo;
    Exchange exchange(echo.Handler());
    Client client = exchange.Connect();
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n"));
    auto responses = client.ReadResponses(1);
    ASSERT_EQ(responses.size(), 1u) << c.host;
    EXPECT_EQ(responses[0].result_int(), c.valid ? 200 : 400) << c.host;
    if (c.valid) EXPECT_EQ(responses[0]["X-Host"], c.host);
  }
}

// Trailers arrive after the header fields have been stored and handed out:
// they must neither move that storage nor grow without bound.
TEST(Limits, LargeTrailersLeaveTheRequestIntact) {
  Echo echo;
  Exchange exchange(echo.Handler());
  Client client = exchange.Connect();
  std::string request =
      "GET /t HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(200000, 'B') +
      "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " + std::string(300000, 'A') + "\r\n\r\n";
  ASSERT_TRUE(client.Send(request + "GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto responses = client.ReadResponses(2);
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].result_int(), 200);
  EXPECT_EQ(responses[1].result_int(), 200);
  EXPECT_EQ(echo.Paths(), (std::vector<std::string>{"/t", "/after"}));
}

TEST(Limits, EveryPartOfARequestIsBounded) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::string chunked_post =
      "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string many_fields = [] {
    std::string fields;
    for (std::size_t i = 0; i < 1001; ++i) fields += "a:\r\n";
    return fields;
  }();
  const Case cases[] = {
      // Never ends its line: refused once past the line limit, not buffered.
      {"endless_chunk_line", chunked_post + "1;" + std::string(64 * 1024, 'e'), 400},
      {"long_chunk_extension", chunked_post + "1;" + std::string(8 * 1024, 'e') + "\r\nx\r\n", 400},
      {"endless_trailer_line", chunked_post + "0\r\nX-T: " + std::string(1100 * 1024, 't'), 431},
      {"endless_trailer_fields",
       chunked_post + "0\r\n" +
           [] {
             std::string t;
             while (t.size() < 1100 * 1024) t += "X-T: t\r\n";
             return t;
           }(),
       431},
      {"too_many_trailer_fields", chunked_post + "0\r\n" + many_fields + "\r\n", 431},
      // Fields cost bookkeeping beyond their bytes: their number is capped.
      {"too_many_fields",
       "POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n" + many_fields + "\r\n", 431},
      {"header_too_large",
       "GET / HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431},
      {"body_too_large", "POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 10485761\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    Echo echo;
    Exchange exchange(echo.Handler());
    Client client = exchange.Connect();
    client.Send(c.request);
    auto responses = client.ReadResponses(1);
    ASSERT_EQ(responses.size(), 1u) << c.name;
    EXPECT_EQ(responses[0].result_int(), c.status) << c.name;
    EXPECT_TRUE(echo.Paths().empty()) << c.name;
  }
}

// A trailer section that crosses the limit in the read that also ends it is
// refused like one that never ends.
TEST(Limits, TrailersCountAgainstTheHeaderLimitHoweverTheyArrive) {
  Echo echo;
  auto options = Exchange::FastOptions();
  options.read_timeout = 5s;  // a megabyte through a slow sanitizer build
  Exchange exchange(echo.Handler(), options);
  Client client = exchange.Connect();
  std::string head = "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: ";
  ASSERT_TRUE(client.Send(head + std::string((1 << 20) - 1000, 't')));
  client.Read(50ms);  // let the server take what it has
  ASSERT_TRUE(client.Send(std::string(2000, 't') + "\r\n\r\n"));
  auto responses = client.ReadResponses(1);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].result_int(), 431);
  EXPECT_TRUE(echo.Paths().empty());
}

// What one connection got: the final statuses, and whether it was closed.
struct Answer {
  std::vector<int> statuses;
  std::string body;  // of the first response
  bool closed = false;
};

// Sends request cut at the offsets in cuts, each piece only once the server
// has read the one before, so every cut falls between two of its reads.
Answer SendInPieces(Exchange& exchange, const std::string& request,
                    const std::vector<std::size_t>& cuts) {
  Client client = exchange.Connect();
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    if (!client.Send(request.substr(at, cut - at)) || !client.WaitUntilRead()) break;
    at = cut;
  }
  client.Send(request.substr(at));  // fails when the server has refused already
  Answer answer;
  for (const auto& response : client.ReadResponses(1)) {
    if (response.result_int() < 200) continue;  // 100 Continue, when the head came alone
    if (answer.statuses.empty()) answer.body = response.body();
    answer.statuses.push_back(response.result_int());
  }
  if (answer.statuses.empty() || answer.statuses[0] != 200) {
    client.Read();
    answer.closed = client.Closed();
  }
  return answer;
}

struct SplitCase {
  const char* name;
  std::string request;
  int status;
  std::string body = {};  // expected echo, for 200
  // Each plan is one connection with its cuts; none: one connection per
  // byte position, each with one cut there, and one with the whole request.
  std::vector<std::vector<std::size_t>> plans = {};
};

void ExpectTheSameAnswerForEveryCut(const SplitCase& c, Exchange& exchange, Echo& echo) {
  std::vector<std::vector<std::size_t>> plans = c.plans;
  if (plans.empty()) {
    plans.push_back({});
    for (std::size_t cut = 1; cut < c.request.size(); ++cut) plans.push_back({cut});
  }
  for (const auto& cuts : plans) {
    SCOPED_TRACE(std::string(c.name) + " cut at " +
                 (cuts.empty() ? std::string("none") : std::to_string(cuts.front())) +
                 (cuts.size() > 1 ? " and more" : ""));
    Answer answer = SendInPieces(exchange, c.request, cuts);
    ASSERT_EQ(answer.statuses, std::vector<int>{c.status});
    auto served = echo.Take();
    if (c.status == 200) {
      EXPECT_EQ(answer.body, c.body);
      EXPECT_EQ(served.size(), 1u);
    } else {
      EXPECT_TRUE(answer.closed);
      EXPECT_TRUE(served.empty());
    }
  }
}

// A client may cut its request anywhere: each cut gets the answer the whole
// request gets, and the refusals of ambiguous framing hold at every cut.
TEST(Split, EveryCutGetsTheAnswerOfTheWholeRequest) {
  const SplitCase cases[] = {
      {"folded_field", "GET /h HTTP/1.1\r\nHost: x\r\nX-Folded: a\r\n b\r\nX: y\r\n\r\n", 400},
      {"folded_with_tab", "GET /h HTTP/1.1\r\nHost: x\r\nX-Folded: a\r\n\tb\r\n\r\n", 400},
      {"folded_transfer_encoding", Post("Transfer-Encoding:\r\n chunked\r\n", Chunked(kSmuggled)),
       400},
      {"folded_trailer",
       Post("Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\nT: a\r\n b\r\n\r\n"), 400},
      {"space_in_target", "GET /h e HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"unsupported_version", "GET /h HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"plain", "GET /h HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\r\n", 200},
      {"length", Post("Content-Length: 3\r\n", "abc"), 200, "abc"},
      {"chunked_with_trailer",
       Post("Transfer-Encoding: chunked\r\n", "3;e=1\r\nabc\r\n0\r\nX-T: 1\r\n\r\n"), 200, "abc"},
      {"expect_continue", Post("Expect: 100-continue\r\nContent-Length: 3\r\n", "abc"), 200, "abc"},
  };
  for (const auto& c : cases) {
    Echo echo;
    Exchange exchange(echo.Handler());
    ExpectTheSameAnswerForEveryCut(c, exchange, echo);
  }
}

// A head that is padded to exactly size bytes.
std::string HeadOfSize(std::size_t size) {
  std::string head = "GET /h HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  return head + std::string(size - head.size() - 4, 'p') + "\r\n\r\n";
}

// A chunked request whose head and trailer section are together size bytes.
std::string TrailersToSize(std::size_t size) {
  std::string head = Post("Transfer-Encoding: chunked\r\n", "");
  std::string chunks = "3\r\nabc\r\n0\r\n";
  std::string trailer = "X-T: ";
  return head + chunks + trailer + std::string(size - head.size() - trailer.size() - 4, 't') +
         "\r\n\r\n";
}

// The bounds on the head, the trailers and chunk lines hold the same wherever
// the request is cut: near a bound, no cut turns a refusal into an answer or
// the other way round.
TEST(Split, BoundsHoldWhereverTheRequestIsCut) {
  auto options = Exchange::FastOptions();
  options.max_header_bytes = 256;
  // Fields complete in every read, each read ending one byte into the next
  // field line: each read alone is far below the bound.
  std::string many = "GET /h HTTP/1.1\r\nHost: x\r\n";
  std::vector<std::size_t> one_byte_into_each_field;
  for (int i = 0; i < 8; ++i) {
    one_byte_into_each_field.push_back(many.size() + 1);
    many += "X-A: " + std::string(40, 'a') + "\r\n";
  }
  many += "\r\n";
  auto around = [](std::size_t at) {
    std::vector<std::vector<std::size_t>> plans = {{}};
    for (std::size_t cut = at - 3; cut <= at + 3; ++cut) plans.push_back({cut});
    return plans;
  };
  const std::string chunked = Post("Transfer-Encoding: chunked\r\n", "");
  // Chunk-size lines of 4096 and 4097 bytes, leading zeros included.
  const std::string line_at_bound = std::string(4095, '0') + "3";
  const std::string line_past_bound = std::string(4096, '0') + "3";
  const std::string huge_size_past_bound = std::string(4090, '0') + "ffffffff";
  const SplitCase cases[] = {
      {"head_at_bound", HeadOfSize(256), 200},
      {"head_past_bound", HeadOfSize(257), 431},
      {"head_past_bound_in_pieces", many, 431, "", {one_byte_into_each_field}},
      {"trailers_at_bound", TrailersToSize(256), 200, "abc"},
      {"trailers_past_bound", TrailersToSize(257), 431},
      {"chunk_line_at_bound", chunked + line_at_bound + "\r\nabc\r\n0\r\n\r\n", 200, "abc",
       around(chunked.size() + line_at_bound.size())},
      {"chunk_line_past_bound", chunked + line_past_bound + "\r\nabc\r\n0\r\n\r\n", 400, "",
       around(chunked.size() + line_past_bound.size())},
      // Past the bound, a line is refused for its length before its size is
      // weighed against the body's bound, as it is while it still arrives.
      {"chunk_line_past_bound_sizing_past_body_bound",
       chunked + huge_size_past_bound + "\r\nabc\r\n0\r\n\r\n", 400, "",
       around(chunked.size() + 4096)},
      // A malformed last-chunk line is refused as such, also while its
      // trailers, past their bound, are still arriving.
      {"bad_last_chunk_before_trailers_past_bound",
       chunked + "0 x\r\n" + TrailersToSize(300).substr(chunked.size() + 10), 400},
      {"last_chunk_line_past_bound", chunked + "3\r\nabc\r\n" + std::string(4097, '0') + "\r\n\r\n",
       400, "", around(chunked.size() + 8 + 4097)},
  };
  for (const auto& c : cases) {
    Echo echo;
    Exchange exchange(echo.Handler(), options);
    ExpectTheSameAnswerForEveryCut(c, exchange, echo);
  }
}

// A request that ends exactly where a read does, followed by the client's
// end of sending, is still answered, at every size around the read sizes.
TEST(HalfClose, EveryCompleteRequestIsAnswered) {
  for (std::size_t size : {100u, 511u, 512u, 513u, 1024u, 65535u, 65536u, 65537u, 66048u}) {
    std::string head = "GET /h HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    std::string request = head + std::string(size - head.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(request.size(), size);
    Echo echo;
    Exchange exchange(echo.Handler());
    auto clients = exchange.ConnectAll({request});
    clients[0].ShutdownWrite();
    auto responses = clients[0].ReadResponses(1);
    ASSERT_EQ(responses.size(), 1u) << size;
    EXPECT_EQ(responses[0].result_int(), 200) << size;
  }
}

// A client that pipelines many requests gets them served in turns, so a
// connection that arrives meanwhile on the same loop is not kept waiting
// for all of them.
TEST(Fairness, AFloodYieldsToOtherConnections) {
  Echo echo;
  Exchange exchange(echo.Handler());
  std::string flood;
  for (int i = 0; i < 400; ++i) flood += "GET /flood HTTP/1.1\r\nHost: x\r\n\r\n";
  auto clients = exchange.ConnectAll({flood, "GET /fresh HTTP/1.1\r\nHost: x\r\n\r\n"});
  auto fresh = clients[1].ReadResponses(1);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(clients[0].ReadResponses(400).size(), 400u);
  auto paths = echo.Paths();
  auto at = std::find(paths.begin(), paths.end(), "/fresh") - paths.begin();
  EXPECT_LT(at, 100) << "served after " << at << " flood requests";
}

// Destroying a server worker with a request half read releases everything
// (checked by the sanitizer builds).
TEST(Teardown, WorkerWithARequestInProgress) {
  Echo echo;
  auto exchange = std::make_unique<Exchange>(echo.Handler());
  auto clients = exchange->ConnectAll(
      {"POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab", "GET /in HTTP/1.1\r\n"});
  clients[0].Read(50ms);
  exchange.reset();
  EXPECT_TRUE(echo.Paths().empty());
}

}  // namespace
