// The built binary over loopback: the route table, the router's answers and
// the HTTP server's connection handling.
#include <gtest/gtest.h>

#include <string>

#include "tests/integration/service.hpp"
#include "tests/support/http_client.hpp"

namespace {

using testkit::Client;

// One api process serves all tests of this suite, so its output keeps growing from test to test: a
// test that looks at the log must compare with what was there before. Connections are not shared;
// a test opens its own.
class Http : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by a static pointer because the framework makes a new Http object for each test, while
    // the process must last from the first test to the last.
    api_ = new testkit::ApiProcess(testkit::ServiceOptions());
    ASSERT_TRUE(api_->WaitForStderr("Server Port:")) << api_->Stderr();
  }
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
  }
  static int Port() { return api_->Port(); }
  static testkit::ApiProcess* api_;
};
testkit::ApiProcess* Http::api_ = nullptr;

// Paths match exactly: case, a trailing or doubled slash and a percent-escaped letter all lead to
// 404, while the query is ignored and an absolute URL is routed by its path. A known method on an
// unknown path gets 404, but the unknown method FOO gets 405 even there.
TEST_F(Http, RouteTableAndRoutingOutcomes) {
  struct Case {
    std::string request_line;
    int status;
    std::string body;
  } cases[] = {
      {"GET /v1/health", 200, "Good"},
      {"GET /v1/health?verbose=1&x", 200, "Good"},
      {"GET /v1/health/", 404, "404 page not found\n"},
      {"GET /V1/health", 404, "404 page not found\n"},
      {"GET /v1", 404, "404 page not found\n"},
      {"GET /v1/", 404, "404 page not found\n"},
      {"GET /v1//health", 404, "404 page not found\n"},
      {"GET /v1/%68ealth", 404, "404 page not found\n"},
      {"GET http://elsewhere/v1/health", 200, "Good"},
      {"POST /nowhere", 404, "404 page not found\n"},
      {"POST /v1/health", 405, ""},
      {"FOO /nowhere", 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_line);
    auto r = testkit::Request(Port(),
                              c.request_line + " HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
    // Stops the test when no response came, since the next lines dereference r.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), c.status);
    EXPECT_EQ(r->body(), c.body);
  }
}

TEST_F(Http, HealthHeadersAndNotAllowedForms) {
  auto ok = testkit::Get(Port(), "/v1/health");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["Content-Type"], "text/plain; charset=utf-8");
  // The length of "Good".
  EXPECT_EQ((*ok)["Content-Length"], "4");
  EXPECT_EQ(ok->count("Date"), 1u);

  // HEAD is not served by the GET route: it is refused, and Allow names the method that works.
  auto head = testkit::Request(Port(), "HEAD /v1/health HTTP/1.1\r\nHost: t\r\n\r\n", true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->result_int(), 405);
  EXPECT_EQ((*head)["Allow"], "GET");

  auto foo = testkit::Request(Port(), "FOO /v1/health HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(foo);
  EXPECT_EQ(foo->result_int(), 405);
  // An unknown method gets the same status as HEAD above, but without the Allow header.
  EXPECT_EQ(foo->count("Allow"), 0u);

  auto missing = testkit::Get(Port(), "/missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ((*missing)["X-Content-Type-Options"], "nosniff");
}

TEST_F(Http, OptionsStarIsAnsweredByTheServerAndNotLogged) {
  std::string before = api_->Stdout();
  auto r = testkit::Request(Port(), "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 200);
  EXPECT_EQ(r->body(), "");
  EXPECT_EQ((*r)["Content-Length"], "0");
  // A request after it is logged; the OPTIONS * is not.
  ASSERT_TRUE(testkit::Get(Port(), "/v1/health?after-options"));
  // With 12 lines before, this waits for the 13th. The health request acts as a marker: once its
  // line is there, a line for the earlier OPTIONS * would be expected too.
  ASSERT_TRUE(api_->WaitForStdoutLines(std::count(before.begin(), before.end(), '\n') + 1));
  // The output only grows, so cutting off the old length leaves what this test added.
  std::string after = api_->Stdout().substr(before.size());
  EXPECT_EQ(after.find("OPTIONS"), std::string::npos) << after;
}

// Runs on a single connection throughout, so each step also proves that the one before left the
// stream at the start of the next request.
TEST_F(Http, KeepAliveAndPipelining) {
  Client c = Client::Connect(Port());
  // Three requests in one write come back in order on the same connection.
  ASSERT_TRUE(
      c.Send("GET /v1/health HTTP/1.1\r\nHost: t\r\n\r\n"
             "GET /missing HTTP/1.1\r\nHost: t\r\n\r\n"
             "POST /v1/health HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"));
  // The three statuses differ, so an answer out of order would show. The 405 comes for a POST with
  // a body, whose 5 bytes must be consumed although the request is refused, or "hello" would be
  // read as the next request line.
  for (int expected : {200, 404, 405}) {
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), expected);
  }
  // A chunked body is consumed whole, so the next request parses cleanly.
  ASSERT_TRUE(
      c.Send("POST /v1/health HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
             "5\r\nhello\r\n0\r\n\r\nGET /v1/health HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The two declarators are initialized from left to right, so a is the answer to the POST and b
  // the one to the GET.
  auto a = c.ReadResponse(), b = c.ReadResponse();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->result_int(), 405);
  EXPECT_EQ(b->body(), "Good");
  // Empty lines before a request line are ignored.
  ASSERT_TRUE(c.Send("\r\n\r\nGET /v1/health HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto after_blank = c.ReadResponse();
  ASSERT_TRUE(after_blank);
  EXPECT_EQ(after_blank->body(), "Good");
  // A request split across writes is put together.
  ASSERT_TRUE(c.Send("GET /v1/hea"));
  // Gives the server time to read the first part alone; without the pause both writes could arrive
  // as one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(c.Send("lth HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto split = c.ReadResponse();
  ASSERT_TRUE(split);
  EXPECT_EQ(split->body(), "Good");
  // Connection: close is honoured after the response.
  ASSERT_TRUE(c.Send("GET /v1/health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  auto last = c.ReadResponse();
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["Connection"], "close");
  // The header alone is not enough: the server must really close its end.
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(Http, Http10KeepsAliveOnlyWhenAsked) {
  {
    // HTTP/1.0 needs no Host header, and without a Connection header the server closes after the
    // answer.
    Client c = Client::Connect(Port());
    ASSERT_TRUE(c.Send("GET /v1/health HTTP/1.0\r\n\r\n"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "Good");
    EXPECT_TRUE(c.WaitClosed());
  }
  Client c = Client::Connect(Port());
  // The second round proves that the connection stayed open after the first answer.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.Send("GET /v1/health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "Good");
    EXPECT_EQ((*r)["Connection"], "keep-alive");
  }
}

// The close matters as much as the 400: once the framing is in doubt, the server cannot know where
// the next request begins, so nothing more may be read from that connection.
TEST_F(Http, MalformedAndAmbiguousRequestsGet400AndAClose) {
  // These are C strings sent up to their terminator, so a case here cannot contain a zero byte.
  const char* cases[] = {
      "GARBAGE\r\n\r\n",
      "GET /v1/health HTTP/1.1\r\n\r\n",                        // no Host
      "GET /v1/health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",  // two Hosts
      "GET v1/health HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /bad%zz HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /v1/health HTTP/1.1\r\nHost: t\r\nBad Name: x\r\n\r\n",
      "GET /v1/health HTTP/1.1\r\nHost: t\r\nX: a\x01z\r\n\r\n",
      // Framing that smuggling relies on.
      "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: "
      "chunked\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: "
      "5\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
      "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\n",
  };
  for (const char* raw : cases) {
    SCOPED_TRACE(raw);
    // A new connection for each case, since the server closes it after the 400.
    Client c = Client::Connect(Port());
    ASSERT_TRUE(c.Send(raw));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 400);
    EXPECT_EQ((*r)["Connection"], "close");
    EXPECT_TRUE(c.WaitClosed());
  }
}

// Refusals with a status of their own, each followed by a close. The header limit is only
// bracketed: 1,048,576 filler bytes get 431, and 1,000,000 pass. An unknown transfer coding gets
// 501, whereas a repeated chunked is malformed and gets 400 in the test above.
TEST_F(Http, OtherRefusals) {
  struct Case {
    std::string raw;
    int status;
  } cases[] = {
      {"GET /v1/health HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
       431},
      {"GET /v1/health HTTP/2.0\r\nHost: t\r\n\r\n", 505},
      {"POST /v1/health HTTP/1.1\r\nHost: t\r\nExpect: something\r\nContent-Length: 1\r\n\r\nx",
       417},
      // Codings this server does not implement.
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nxxxxx", 501},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 501},
  };
  for (const auto& c : cases) {
    // Names the status rather than the request, as the first case would print a megabyte.
    SCOPED_TRACE(c.status);
    Client client = Client::Connect(Port());
    ASSERT_TRUE(client.Send(c.raw));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), c.status);
    EXPECT_TRUE(client.WaitClosed());
  }
  // Just under the limit is fine.
  auto fits =
      testkit::Get(Port(), "/v1/health", "X-Big: " + std::string(1000 * 1000, 'a') + "\r\n");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->result_int(), 200);
}

TEST_F(Http, ExpectContinueGetsAnInterimAnswer) {
  Client c = Client::Connect(Port());
  // Sends the head only; the body is held back until the server asks for it.
  ASSERT_TRUE(
      c.Send("POST /v1/health HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n"
             "Expect: 100-continue\r\n\r\n"));
  auto interim = c.ReadResponse();
  ASSERT_TRUE(interim);
  // The interim answer is read as a response of its own, so a second read is needed for the final
  // one.
  EXPECT_EQ(interim->result_int(), 100);
  ASSERT_TRUE(c.Send("hello"));
  auto final_response = c.ReadResponse();
  ASSERT_TRUE(final_response);
  // The body is asked for even though the route then refuses POST.
  EXPECT_EQ(final_response->result_int(), 405);
}

TEST_F(Http, ManyConnectionsAtOnce) {
  // Opening, sending and reading are separate loops, so all 200 connections are open before the
  // first request goes out, and all requests are sent before the first answer is read.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 200; ++i)
    clients.push_back(std::make_unique<Client>(Client::Connect(Port())));
  for (auto& c : clients) ASSERT_TRUE(c->Send("GET /v1/health HTTP/1.1\r\nHost: t\r\n\r\n"));
  for (auto& c : clients) {
    auto r = c->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "Good");
  }
}

TEST_F(Http, ReadTimeoutClosesASlowRequest) {
  Client slow = Client::Connect(Port());
  // The empty line that ends the head is missing, so the server goes on waiting for more.
  ASSERT_TRUE(slow.Send("GET /v1/health HTTP/1.1\r\nHost: t\r\n"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.WaitClosed(std::chrono::seconds(15)));
  auto waited = std::chrono::steady_clock::now() - start;
  // The read timeout is 10 s. The clock here starts only after the send, when the server may
  // already be counting, so 9 s leaves a margin; the 15 s above allows for a late close.
  EXPECT_GE(waited, std::chrono::seconds(9));
  // Meanwhile and afterwards the server answers others.
  auto r = testkit::Get(Port(), "/v1/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 200);
}

}  // namespace
