/*
 * Checks which handler a router picks for a method and path, what it answers when none fits, and
 * which registrations it rejects. Requests are built in memory and handed straight to ServeHTTP
 * with a fake writer, so no socket or request parser takes part. The free Serve function reduces
 * one such exchange to an Outcome, which the table-driven tests compare field by field. Routers
 * are set up in a fixed order: stages first, then routes, and a child router gets its routes
 * before it is mounted.
 */
#include "internal/web/router.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/fake_writer.hpp"

namespace {

// What a test compares after one request. An absent Allow header is expected to read as an empty
// string, so the tables write "" for it.
struct Outcome {
  int status;
  std::string allow;
  std::string body;
};

// Runs one request through the router and copies the results out, because the writer is local and
// ends with the call.
Outcome Serve(const web::Router& router, const std::string& method, const std::string& path) {
  web::RequestData data;
  data.method = method;
  data.target = path;
  // The path is set directly, without the decoding a real target would go through, so "/v1/a%2Fb"
  // reaches the router exactly as written.
  data.path = path;
  web::Request request(data, "127.0.0.1:1");
  testkit::FakeWriter w;
  router.ServeHTTP(w, request);
  return {w.final_status, std::string(w.Header().Get("Allow")), w.body};
}

// Fixture with a child router mounted under /v1, so its requests also pass through prefix
// matching.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    auto v1 = web::Router::New();
    v1->Get("/health", [](web::ResponseWriter& w, const web::Request&) { w.Write("Good"); });
    // POST is added before GET on purpose for the tables: Allow lists methods in the order they
    // were registered, here "POST, GET".
    v1->Handle("POST", "/posts",
               [](web::ResponseWriter& w, const web::Request&) { w.WriteHeader(201); });
    v1->Get("/posts", [](web::ResponseWriter& w, const web::Request&) { w.Write("list"); });
    // The routes now answer under the prefix, as in /v1/health. The bare prefix /v1 has no route
    // of its own and stays a 404.
    top_->Mount("/v1", v1);
  }

  // Hides the free function of the same name, so the call inside needs the leading "::"; without
  // it, lookup would stop at this two-argument member.
  Outcome Serve(const std::string& method, const std::string& path) {
    return ::Serve(*top_, method, path);
  }

  // Initialised before the constructor body runs, which mounts into it.
  std::shared_ptr<web::Router> top_ = web::Router::New();
};

TEST_F(RouterTest, MatchesRoutesAndAnswersNotFoundAndNotAllowed) {
  // A GET route does not take HEAD or OPTIONS: both get 405 with "GET" in Allow. A 405 has no
  // body, while a 404 carries the plain text message.
  struct Case {
    std::string method, path;
    int status;
    std::string allow, body;
  } cases[] = {
      {"GET", "/v1/health", 200, "", "Good"},
      {"HEAD", "/v1/health", 405, "GET", ""},
      {"OPTIONS", "/v1/health", 405, "GET", ""},
      {"DELETE", "/v1/posts", 405, "POST, GET", ""},
      {"POST", "/v1/posts", 201, "", ""},
      // Unknown methods get 405 without Allow, whatever the path.
      {"FOO", "/v1/health", 405, "", ""},
      {"FOO", "/nowhere", 405, "", ""},
      {"get", "/v1/health", 405, "", ""},
      // Paths match exactly and case-sensitively.
      {"GET", "/v1/health/", 404, "", "404 page not found\n"},
      {"GET", "/V1/health", 404, "", "404 page not found\n"},
      {"GET", "/v1", 404, "", "404 page not found\n"},
      {"GET", "/v1/", 404, "", "404 page not found\n"},
      {"GET", "/v1//health", 404, "", "404 page not found\n"},
      {"GET", "/v1health", 404, "", "404 page not found\n"},
      {"GET", "/v1/a%2Fb", 404, "", "404 page not found\n"},
      {"POST", "/nowhere", 404, "", "404 page not found\n"},
      {"GET", "/", 404, "", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Outcome o = Serve(c.method, c.path);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.allow, c.allow);
    EXPECT_EQ(o.body, c.body);
  }
}

// Builds its own request because Outcome keeps no header besides Allow.
TEST_F(RouterTest, NotFoundCarriesItsHeaders) {
  web::RequestData data;
  data.method = "GET";
  data.path = "/missing";
  web::Request request(data, "127.0.0.1:1");
  testkit::FakeWriter w;
  top_->ServeHTTP(w, request);
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Header().Get("X-Content-Type-Options"), "nosniff");
}

TEST(Router, StagesWrapEveryOutcomeInOrderAndMustComeFirst) {
  auto router = web::Router::New();
  std::string trace;
  // Makes a stage that logs its letter on the way in and the upper-case form on the way out: 'b' -
  // 'a' + 'A' is 'B'. The trace is captured by reference, so it must outlive the router's calls.
  auto stage = [&trace](char name) {
    return [&trace, name](web::Handler next) -> web::Handler {
      return [&trace, name, next](web::ResponseWriter& w, const web::Request& r) {
        trace += name;
        next(w, r);
        trace += static_cast<char>(name - 'a' + 'A');
      };
    };
  };
  router->Use(stage('a'));
  router->Use(stage('b'));
  router->Get("/x", [&trace](web::ResponseWriter& w, const web::Request&) { trace += '.'; });
  // Adding a stage once a route exists throws. The rejected stage must leave no mark either, since
  // no 'c' appears in the traces below.
  EXPECT_THROW(router->Use(stage('c')), std::logic_error);

  // The first stage added is the outermost, so /x gives "ab.BA". /missing gives "abBA": the stages
  // run around the 404 too, with no route handler between them.
  for (const char* path : {"/x", "/missing"}) {
    trace.clear();
    web::RequestData data;
    data.method = "GET";
    data.path = path;
    web::Request request(data, "127.0.0.1:1");
    testkit::FakeWriter w;
    router->ServeHTTP(w, request);
    EXPECT_EQ(trace, std::string(path) == "/x" ? "ab.BA" : "abBA");
  }
}

// Answers with the pattern of the route it was dispatched to (as metrics
// label it) and every path value it finds, so a case shows which route won
// and what each parameter took.
web::Handler Echo() {
  return [](web::ResponseWriter& w, const web::Request& r) {
    // The route pointer can be null when the handler runs outside a router's dispatch, so it is
    // tested before use.
    std::string out = r.Route() != nullptr ? r.Route()->pattern : "no route";
    for (const char* name : {"id", "post", "team", "member", "org", "repo", "x", "name"}) {
      std::string_view value = r.PathValue(name);
      // Names the route lacks read as empty and are left out, so the expected bodies list just the
      // parameters that were filled.
      if (!value.empty()) out += " " + std::string(name) + "=" + std::string(value);
    }
    w.Write(out);
  };
}

// Builds three levels of routers, then checks the winning pattern, the parameter values and the
// Allow list for each path.
TEST(RouterParameters, MatchByMostSpecificPatternWithTheSameOutcomesAsLiterals) {
  auto top = web::Router::New();
  auto v1 = web::Router::New();
  auto orgs = web::Router::New();
  v1->Get("/users/{id}", Echo());
  v1->Get("/users/me", Echo());
  v1->Delete("/users/{id}", Echo());
  v1->Get("/users/{id}/posts/{post}", Echo());
  v1->Put("/users/{id}/posts/{post}", Echo());
  // Both match /teams/lead/members/lead: the literal comes first in the second.
  v1->Get("/teams/{team}/members/lead", Echo());
  // For /teams/lead/members/lead the two patterns first differ at the second segment. The literal
  // "lead" wins there, although this route was added later and ends in a parameter.
  v1->Get("/teams/lead/members/{member}", Echo());
  v1->Patch("/items/{id}", Echo());
  // Allow follows registration order, not how specific a pattern is: PUT /v1/a/b matches this
  // route and the literal one below, and gets "GET, POST".
  v1->Get("/a/{x}", Echo());
  v1->Post("/a/b", Echo());
  orgs->Get("/{org}", Echo());
  orgs->Get("/{org}/repos/{repo}", Echo());
  // Child patterns gain the prefix of each level, so /{org} is reported as /v1/orgs/{org}.
  v1->Mount("/orgs", orgs);
  top->Mount("/v1", v1);
  top->Get("/{name}", Echo());  // tried before the mount, but never spans "/"
  top->Routes();                // the prefixes join the patterns, as at mount

  const std::string not_found = "404 page not found\n";
  struct Case {
    std::string method, path;
    int status;
    std::string allow, body;
  } cases[] = {
      {"GET", "/v1/users/42", 200, "", "/v1/users/{id} id=42"},
      {"DELETE", "/v1/users/42", 200, "", "/v1/users/{id} id=42"},
      {"GET", "/v1/users/me", 200, "", "/v1/users/me"},
      // No DELETE on the literal: the parameter's route takes it.
      {"DELETE", "/v1/users/me", 200, "", "/v1/users/{id} id=me"},
      {"GET", "/v1/users/7/posts/9", 200, "", "/v1/users/{id}/posts/{post} id=7 post=9"},
      {"PUT", "/v1/users/7/posts/9", 200, "", "/v1/users/{id}/posts/{post} id=7 post=9"},
      {"GET", "/v1/teams/lead/members/lead", 200, "",
       "/v1/teams/lead/members/{member} member=lead"},
      {"GET", "/v1/teams/red/members/lead", 200, "", "/v1/teams/{team}/members/lead team=red"},
      {"GET", "/v1/teams/red/members/bob", 404, "", not_found},
      // Methods of every pattern the path matches, once each, in order.
      {"PUT", "/v1/users/me", 405, "GET, DELETE", ""},
      {"POST", "/v1/users/42/posts/1", 405, "GET, PUT", ""},
      {"GET", "/v1/items/3", 405, "PATCH", ""},
      {"PUT", "/v1/a/b", 405, "GET, POST", ""},
      {"POST", "/v1/a/c", 405, "GET", ""},
      {"POST", "/v1/a/b", 200, "", "/v1/a/b"},
      {"FOO", "/v1/users/42", 405, "", ""},
      // A parameter takes one whole, non-empty segment; paths stay exact.
      {"GET", "/v1/users/", 404, "", not_found},
      {"GET", "/v1/users//posts/1", 404, "", not_found},
      {"GET", "/v1/users/42/", 404, "", not_found},
      {"GET", "/v1/users/a/b", 404, "", not_found},
      {"GET", "/v1/users/42/posts", 404, "", not_found},
      {"GET", "/v1/Users/42", 404, "", not_found},
      {"GET", "/v1/users/a%2Fb", 200, "", "/v1/users/{id} id=a%2Fb"},
      // Mounted routers match their own parameters on the rest of the path.
      {"GET", "/v1/orgs/acme", 200, "", "/v1/orgs/{org} org=acme"},
      {"GET", "/v1/orgs/acme/repos/web", 200, "", "/v1/orgs/{org}/repos/{repo} org=acme repo=web"},
      {"GET", "/v1/orgs", 404, "", not_found},
      {"GET", "/v1/orgs/", 404, "", not_found},
      {"GET", "/v1x/orgs/acme", 404, "", not_found},
      {"GET", "/v1", 200, "", "/{name} name=v1"},
      {"GET", "/", 404, "", not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Outcome o = Serve(*top, c.method, c.path);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.allow, c.allow);
    EXPECT_EQ(o.body, c.body);
  }
}

TEST(RouterParameters, MistakesFailWhenTheRouteIsAdded) {
  // In turn: an empty name, a missing closing or opening brace, text before or after a parameter
  // in its segment, two parameters in one segment, a space or a slash in a name, a repeated name,
  // and nine parameters where eight is the limit.
  for (const char* pattern : {
           "/users/{}",
           "/users/{id",
           "/users/id}",
           "/users/x{id}",
           "/users/{id}x",
           "/{a}{b}",
           "/users/{i d}",
           "/users/{a/b}",
           "/{id}/posts/{id}",
           "/{a}/{b}/{c}/{d}/{e}/{f}/{g}/{h}/{i}",
       }) {
    SCOPED_TRACE(pattern);
    // A new router for each pattern, so a clash with an earlier one cannot be what throws.
    auto router = web::Router::New();
    EXPECT_THROW(router->Get(pattern, Echo()), std::invalid_argument);
  }

  // The same paths twice for one method, whatever the names.
  auto router = web::Router::New();
  router->Get("/users/{id}", Echo());
  // Names do not tell patterns apart: {id} and {name} match the same paths, so a second GET route
  // could not be reached.
  EXPECT_THROW(router->Get("/users/{name}", Echo()), std::invalid_argument);
  router->Get("/users", Echo());
  EXPECT_THROW(router->Get("/users", Echo()), std::invalid_argument);
  // Another method, or one more segment as in the next line, makes it a different route.
  EXPECT_NO_THROW(router->Post("/users/{name}", Echo()));
  EXPECT_NO_THROW(router->Get("/users/{id}/{post}", Echo()));
  // Prefixes must be literal; parameters belong in the mounted router's own patterns.
  EXPECT_THROW(router->Mount("/orgs/{org}", web::Router::New()), std::invalid_argument);
}

TEST(RouterParameters, EightAreAllowedAndEachKeepsItsValue) {
  auto router = web::Router::New();
  // Eight parameters, the most a pattern may hold. The last name shows that digits and underscores
  // are accepted.
  router->Get("/{a}/{b}/{c}/{d}/{e}/{f}/{g}/{h_8}",
              [](web::ResponseWriter& w, const web::Request& r) {
                // "i" is not in the pattern, so its value is empty and adds just a comma. That is
                // why the expected body ends in "8,,".
                for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h_8", "i"}) {
                  w.Write(std::string(r.PathValue(name)) + ",");
                }
              });
  EXPECT_EQ(Serve(*router, "GET", "/1/2/3/4/5/6/7/8").body, "1,2,3,4,5,6,7,8,,");
}

}  // namespace
