// The example's four routes, each rule a row: request bytes in, status,
// error code and field, or the record, out; through the whole application
// (stages, router, JSON, stores) over a real PostgreSQL.
#include "cmd/api-example/routes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/app.hpp"
#include "tests/support/pg/shared_server.hpp"

namespace {

namespace json = boost::json;

const testkit::SharedPgServer kServer;

RoutesOf Example() {
  return [](const application& app) { return example::Routes(app.storage); };
}

// Names no run of the test has used, so rows may create what they like.
std::string Unique(const std::string& base) {
  static int n = 0;
  return base + std::to_string(::getpid()) + "x" + std::to_string(++n);
}

std::string Repeat(std::size_t n, char c = 'a') {
  return std::string(n, c);
}

// {"username","email","password"} with the given values.
std::string UserBody(const std::string& username, const std::string& email,
                     const std::string& password = "correct horse") {
  return json::serialize(
      json::object{{"username", username}, {"email", email}, {"password", password}});
}

std::string PostBody(json::object fields) {
  return json::serialize(fields);
}

// A refusal: the status, and the error's code and field (empty: none).
struct Refusal {
  const char* name;
  std::string method, target, body;
  int status;
  std::string code;
  std::string field = {};
  std::string content_type = "application/json";
};

void ExpectRefusals(testkit::App& app, const std::vector<Refusal>& rows) {
  for (const Refusal& row : rows) {
    SCOPED_TRACE(row.name);
    auto response = row.method == "GET"
                        ? app.Send("GET " + row.target + " HTTP/1.1\r\nHost: test\r\n\r\n")
                        : app.SendJson(row.method, row.target, row.body, row.content_type);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), row.status) << response->body();
    EXPECT_EQ((*response)[boost::beast::http::field::content_type], "application/json");
    json::value body = testkit::App::Json(*response);
    ASSERT_TRUE(body.is_object()) << response->body();
    const json::object& error = body.at("error").as_object();
    EXPECT_EQ(error.at("code"), json::value(row.code)) << response->body();
    EXPECT_TRUE(error.at("message").is_string());
    if (row.status == 422) {
      EXPECT_EQ(error.at("field"), json::value(row.field)) << response->body();
    }
  }
}

bool IsRfc3339(const json::value& v) {
  static const std::regex kForm(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?[+-]\d\d:\d\d)");
  return v.is_string() && std::regex_match(std::string(v.as_string()), kForm);
}

TEST(ExampleRoutes, UsersAreCreatedReadAndRefusedByTheirRules) {
  testkit::App app(*kServer, Example());
  const std::string name = Unique("ada"), email = name + "@example.com";

  auto created = app.SendJson("POST", "/v1/users", UserBody(name, email));
  ASSERT_TRUE(created);
  ASSERT_EQ(created->result_int(), 201) << created->body();
  json::object user = testkit::App::Json(*created).as_object();
  const std::int64_t id = user.at("id").as_int64();
  EXPECT_EQ((*created)["Location"], "/v1/users/" + std::to_string(id));
  EXPECT_EQ(user.at("username"), json::value(name));
  EXPECT_EQ(user.at("email"), json::value(email));
  EXPECT_TRUE(IsRfc3339(user.at("created_at"))) << user;
  EXPECT_EQ(user.size(), 4u) << "the password, or its hash, must never be written: " << user;

  auto read = app.Send("GET /v1/users/" + std::to_string(id) + " HTTP/1.1\r\nHost: test\r\n\r\n");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->result_int(), 200);
  EXPECT_EQ(testkit::App::Json(*read), json::value(user));

  const std::string other = Unique("bob");
  ExpectRefusals(
      app,
      {
          {"username taken", "POST", "/v1/users", UserBody(name, other + "@example.com"), 409,
           "username_taken"},
          {"e-mail taken", "POST", "/v1/users", UserBody(other, email), 409, "email_taken"},
          {"username missing", "POST", "/v1/users",
           R"({"email":"x@example.com","password":"correct horse"})", 422, "required", "username"},
          {"username of 65 bytes", "POST", "/v1/users", UserBody(Repeat(65), "y@example.com"), 422,
           "too_long", "username"},
          {"username with a control", "POST", "/v1/users", UserBody("a\tb", "y@example.com"), 422,
           "invalid", "username"},
          {"username with a C1 control", "POST", "/v1/users",
           UserBody("a\xc2\x85"
                    "b",
                    "y@example.com"),
           422, "invalid", "username"},
          {"e-mail of 2 bytes", "POST", "/v1/users", UserBody(other, "a@"), 422, "too_short",
           "email"},
          {"e-mail of 255 bytes", "POST", "/v1/users",
           UserBody(other, Repeat(243) + "@example.com"), 422, "too_long", "email"},
          {"e-mail without @", "POST", "/v1/users", UserBody(other, "example.com"), 422, "invalid",
           "email"},
          {"e-mail with two @", "POST", "/v1/users", UserBody(other, "a@b@c"), 422, "invalid",
           "email"},
          {"e-mail with nothing before @", "POST", "/v1/users", UserBody(other, "@bc"), 422,
           "invalid", "email"},
          {"e-mail with nothing after @", "POST", "/v1/users", UserBody(other, "ab@"), 422,
           "invalid", "email"},
          {"password of 7 bytes", "POST", "/v1/users", UserBody(other, "y@example.com", "1234567"),
           422, "too_short", "password"},
          {"password of 257 bytes", "POST", "/v1/users",
           UserBody(other, "y@example.com", Repeat(257)), 422, "too_long", "password"},
          {"not JSON", "POST", "/v1/users", "{", 400, "malformed_json"},
          {"not an object", "POST", "/v1/users", "[]", 400, "not_an_object"},
          {"unknown key", "POST", "/v1/users", R"({"username":"a","admin":true})", 400,
           "unknown_field"},
          {"duplicate key", "POST", "/v1/users", R"({"username":"a","username":"b"})", 400,
           "duplicate_field"},
          {"wrong type", "POST", "/v1/users", R"({"username":5})", 400, "wrong_type"},
          {"not JSON's media type", "POST", "/v1/users", UserBody(other, "y@example.com"), 415,
           "unsupported_media_type", "", "text/plain"},
          {"id 0", "GET", "/v1/users/0", "", 404, "not_found"},
          {"id -1", "GET", "/v1/users/-1", "", 404, "not_found"},
          {"id not a number", "GET", "/v1/users/ada", "", 404, "not_found"},
          {"id past 64 bits", "GET", "/v1/users/9223372036854775808", "", 404, "not_found"},
          {"id of nobody", "GET", "/v1/users/9223372036854775807", "", 404, "not_found"},
      });
}

TEST(ExampleRoutes, PostsAreCreatedReadAndRefusedByTheirRules) {
  testkit::App app(*kServer, Example());
  const std::string name = Unique("author");
  auto author = app.SendJson("POST", "/v1/users", UserBody(name, name + "@example.com"));
  ASSERT_TRUE(author);
  ASSERT_EQ(author->result_int(), 201) << author->body();
  const std::int64_t user_id = testkit::App::Json(*author).at("id").as_int64();

  for (bool with_tags : {true, false}) {
    SCOPED_TRACE(with_tags ? "with tags" : "tags left out");
    json::object fields{{"title", "Hello"}, {"content", "First post"}, {"user_id", user_id}};
    if (with_tags) fields["tags"] = json::array{"go", "c++ \"quoted\""};
    auto created = app.SendJson("POST", "/v1/posts", PostBody(fields));
    ASSERT_TRUE(created);
    ASSERT_EQ(created->result_int(), 201) << created->body();
    json::object post = testkit::App::Json(*created).as_object();
    const std::int64_t id = post.at("id").as_int64();
    EXPECT_EQ((*created)["Location"], "/v1/posts/" + std::to_string(id));
    EXPECT_EQ(post.at("title"), json::value("Hello"));
    EXPECT_EQ(post.at("content"), json::value("First post"));
    EXPECT_EQ(post.at("user_id"), json::value(user_id));
    EXPECT_EQ(post.at("tags"), with_tags ? fields["tags"] : json::value(json::array{}));
    EXPECT_TRUE(IsRfc3339(post.at("created_at")) && IsRfc3339(post.at("updated_at"))) << post;

    auto read = app.Send("GET /v1/posts/" + std::to_string(id) + " HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->result_int(), 200);
    EXPECT_EQ(testkit::App::Json(*read), json::value(post));
  }

  auto post_with = [&](json::object changes) {
    json::object fields{{"title", "t"}, {"content", "c"}, {"user_id", user_id}};
    for (auto& [key, value] : changes) fields[key] = value;
    return PostBody(fields);
  };
  json::array too_many_tags;
  for (int i = 0; i < 21; ++i) too_many_tags.emplace_back("t");
  ExpectRefusals(
      app, {
               {"unknown author", "POST", "/v1/posts",
                post_with({{"user_id", 9223372036854775807}}), 422, "unknown_user", "user_id"},
               {"author missing", "POST", "/v1/posts", R"({"title":"t","content":"c"})", 422,
                "required", "user_id"},
               {"title empty", "POST", "/v1/posts", post_with({{"title", ""}}), 422, "required",
                "title"},
               {"title of 201 bytes", "POST", "/v1/posts", post_with({{"title", Repeat(201)}}), 422,
                "too_long", "title"},
               {"content of 10,001 bytes", "POST", "/v1/posts",
                post_with({{"content", Repeat(10'001)}}), 422, "too_long", "content"},
               {"21 tags", "POST", "/v1/posts", post_with({{"tags", too_many_tags}}), 422,
                "too_many", "tags"},
               {"a tag of 51 bytes", "POST", "/v1/posts", post_with({{"tags", {Repeat(51)}}}), 422,
                "too_long", "tags"},
               {"an empty tag", "POST", "/v1/posts", post_with({{"tags", {""}}}), 422, "required",
                "tags"},
               {"tags not strings", "POST", "/v1/posts", post_with({{"tags", {1, 2}}}), 400,
                "wrong_type"},
               {"id of nobody", "GET", "/v1/posts/9223372036854775807", "", 404, "not_found"},
               {"id not a number", "GET", "/v1/posts/first", "", 404, "not_found"},
           });
}

// The service without the example's routes answers these paths as it
// always has.
TEST(ExampleRoutes, AreNotTheServicesOwn) {
  testkit::App app(*kServer);
  for (const char* request : {"POST /v1/users HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}",
                              "GET /v1/posts/1 HTTP/1.1\r\nHost: t\r\n\r\n"}) {
    auto response = app.Send(request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 404);
    EXPECT_EQ(response->body(), "404 page not found\n");
  }
}

}  // namespace
