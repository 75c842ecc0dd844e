// Path values on a kept-alive connection: each request starts with none,
// whatever the request before it on the slot matched.
#include <gtest/gtest.h>

#include <string>

#include "internal/web/router.hpp"
#include "tests/support/exchange.hpp"

namespace {

TEST(PathValues, FreshForEachRequestOnAConnection) {
  auto router = web::Router::New();
  // What the scope held before the router ran, and what the route found.
  router->Use([](web::Handler next) -> web::Handler {
    return [next](web::ResponseWriter& w, const web::Request& r) {
      w.Header().Set("X-Before", r.PathValue("id"));
      next(w, r);
    };
  });
  auto echo = [](web::ResponseWriter& w, const web::Request& r) {
    w.Write("[" + std::string(r.PathValue("id")) + "]");
  };
  router->Get("/users/{id}", echo);
  router->Get("/plain", echo);
  testkit::Exchange exchange(router->AsHandler());
  testkit::Client client = exchange.Connect();

  // Pipelined, so each is parsed into the slot the one before left.
  ASSERT_TRUE(
      client.Send("GET /users/42 HTTP/1.1\r\nHost: x\r\n\r\n"
                  "GET /plain HTTP/1.1\r\nHost: x\r\n\r\n"
                  "GET /users/7 HTTP/1.1\r\nHost: x\r\n\r\n"
                  "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto responses = client.ReadResponses(4);
  ASSERT_EQ(responses.size(), 4u);
  const char* bodies[] = {"[42]", "[]", "[7]", "404 page not found\n"};
  for (std::size_t i = 0; i < responses.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(responses[i].body(), bodies[i]);
    EXPECT_EQ(responses[i]["X-Before"], "");
  }
  EXPECT_FALSE(client.Closed());
}

}  // namespace
