#include "internal/web/router.hpp"

#include <gtest/gtest.h>

#include "tests/support/fake_writer.hpp"

namespace {

struct Outcome {
  int status;
  std::string allow;
  std::string body;
};

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    auto v1 = web::Router::New();
    v1->Get("/health", [](web::ResponseWriter& w, const web::Request&) { w.Write("Good"); });
    v1->Handle("POST", "/posts",
               [](web::ResponseWriter& w, const web::Request&) { w.WriteHeader(201); });
    v1->Get("/posts", [](web::ResponseWriter& w, const web::Request&) { w.Write("list"); });
    top_->Mount("/v1", v1);
  }

  Outcome Serve(const std::string& method, const std::string& path) {
    web::RequestData data;
    data.method = method;
    data.target = path;
    data.path = path;
    web::Request request(data, "127.0.0.1:1");
    testkit::FakeWriter w;
    top_->ServeHTTP(w, request);
    return {w.final_status, std::string(w.Header().Get("Allow")), w.body};
  }

  std::shared_ptr<web::Router> top_ = web::Router::New();
};

TEST_F(RouterTest, MatchesRoutesAndAnswersNotFoundAndNotAllowed) {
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
  EXPECT_THROW(router->Use(stage('c')), std::logic_error);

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

}  // namespace
