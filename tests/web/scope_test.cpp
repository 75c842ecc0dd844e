// The request scope on a kept-alive connection: each request starts with a
// fresh one, however the previous request on the slot left it.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/exchange.hpp"

namespace {

using namespace std::chrono_literals;

// "/fill" fills every field of the scope; any request answers with what its
// scope held when it began.
web::Handler ScopeEcho() {
  return [](web::ResponseWriter& w, const web::Request& r) {
    web::RequestScope& scope = r.Scope();
    std::string seen = std::string(scope.request_id) + "|" + std::string(r.RemoteAddr()) + "|" +
                       (scope.deadline.IsSet() ? "deadline" : "none");
    if (r.Path() == "/fill") {
      scope.request_id = "first-id";
      scope.SetClientAddr("203.0.113.9");
      scope.deadline = context::Deadline::After(1h);
    }
    w.Write(seen);
  };
}

TEST(RequestScope, FreshForEachRequestOnAConnection) {
  testkit::Exchange exchange(ScopeEcho());
  testkit::Client client = exchange.Connect();
  const std::string fresh = "|192.0.2.1:1234|none";
  // Pipelined, so the second is parsed from the same read into the slot the
  // first left; then once more after a separate read.
  ASSERT_TRUE(
      client.Send("GET /fill HTTP/1.1\r\nHost: x\r\n\r\nGET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto responses = client.ReadResponses(2);
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].body(), fresh);
  EXPECT_EQ(responses[1].body(), fresh);

  ASSERT_TRUE(client.Send("GET /fill HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(client.ReadResponses(1).size(), 1u);
  ASSERT_TRUE(client.Send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n"));
  responses = client.ReadResponses(1);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body(), fresh);
  EXPECT_FALSE(client.Closed());
}

}  // namespace
