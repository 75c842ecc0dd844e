// JSON answers: what WriteJson sends, and a route of JSON in and out
// through a real server connection.
#include "internal/web/json_writer.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/errors/condition.hpp"
#include "internal/web/error_response_mapping.hpp"
#include "internal/web/json_reader.hpp"
#include "tests/support/exchange.hpp"
#include "tests/support/fake_writer.hpp"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

struct Author {
  std::int64_t id = 0;
  std::string name;
};
// Boost.JSON finds this by argument-dependent lookup, for a lone Author and for each element of a
// vector. The braces make an object because every inner list is a string and a value; the keys
// keep this order in the output.
void tag_invoke(json::value_from_tag, json::value& out, const Author& a) {
  out = {{"id", a.id}, {"name", a.name}};
}

// Text that needs escaping, longer than any buffer the serialiser goes
// through, so that pieces join at every kind of boundary.
std::string Awkward() {
  std::string s;
  // Each round is 11 bytes raw and 19 once escaped, since the control byte alone takes six. As 19
  // is odd, the rounds drift against a buffer whose size is a power of two, and its edges fall
  // inside escapes and multi-byte characters alike.
  for (int i = 0; i < 3000; ++i) s += "a\"\\\n\x01\xC3\xA9\xF0\x9F\x98\x80";
  return s;
}

TEST(WriteJson, StatusTypeAndBody) {
  const json::value awkward = json::value(Awkward());
  // The call is held in a function because each row hands WriteJson an argument of another type.
  struct Case {
    const char* name;
    std::function<void(web::ResponseWriter&)> write;
    int status;
    json::value expected;
  } cases[] = {
      {"value", [&](auto& w) { web::WriteJson(w, 200, awkward); }, 200, awkward},
      {"object",
       [](auto& w) {
         web::WriteJson(w, 201, json::object{{"id", 1}});
       },
       201, json::object{{"id", 1}}},
      {"array",
       [](auto& w) {
         web::WriteJson(w, 200, json::array{1, "two"});
       },
       200, json::array{1, "two"}},
      {"record",
       [](auto& w) {
         web::WriteJson(w, 201, Author{7, "ann"});
       },
       201, json::object{{"id", 7}, {"name", "ann"}}},
      {"records",
       [](auto& w) {
         web::WriteJson(w, 200, std::vector<Author>{{1, "a"}, {2, "b"}});
       },
       200, json::array{json::object{{"id", 1}, {"name", "a"}}, {{"id", 2}, {"name", "b"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeWriter w;
    c.write(w);
    // The status must be the sole entry, so a writer that set it twice would fail here.
    EXPECT_EQ(w.calls, std::vector<int>{c.status});
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
    // Compared as bytes, so key order and escaping count as well as the values.
    EXPECT_EQ(w.body, json::serialize(c.expected));
  }
}

struct NewAuthor {
  std::string name;
  bool admin = false;
};
constexpr web::JsonFields kNewAuthor{web::RequiredField("name", &NewAuthor::name),
                                     web::OptionalField("admin", &NewAuthor::admin)};

// Wraps a bare condition as an error of the condition category, standing in for what a store would
// return.
errors::Error Failure(errors::Condition c) {
  return {boost::system::error_code(static_cast<int>(c), errors::ConditionCategoryRef()),
          "a store failed"};
}

// A route as a route author writes one.
void CreateAuthor(web::ResponseWriter& w, const web::Request& r) {
  auto in = web::ReadJson(r, kNewAuthor);
  // Has to return before in is dereferenced below, as a refused read holds no value.
  if (!in) return web::WriteError(w, in.error());
  // Failures of a store, by condition alone.
  if (in->name == "busy") return web::WriteError(w, r, Failure(errors::Condition::kUnavailable));
  // The same call as for kUnavailable, but this condition makes it drop the connection without an
  // answer.
  if (in->name == "gone") return web::WriteError(w, r, Failure(errors::Condition::kCanceled));
  // The size is in bytes: "ann" has 3 and passes, "much too long" has 13 and is answered with 422.
  if (in->name.size() > 8) return web::WriteInvalid(w, "name", "name_too_long", "too long");
  web::WriteJson(w, 201, json::object{{"name", in->name}, {"admin", in->admin}});
}

// Content-Length is taken from the body, 14 for {"name":"ann"}, so the server knows where the next
// request on the connection starts. With no Connection header, HTTP/1.1 keeps it open.
std::string PostRequest(std::string_view type, std::string_view body) {
  return "POST /authors HTTP/1.1\r\nHost: x\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST(JsonRoute, OverAConnection) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"created", PostRequest("application/json; charset=utf-8", R"({"name":"ann"})"), 201,
       R"({"name":"ann","admin":false})"},
      {"media_type", PostRequest("text/plain", R"({"name":"ann"})"), 415,
       R"({"error":{"code":"unsupported_media_type","message":"the body must be application/json"}})"},
      {"invalid", PostRequest("application/json", R"({"name":"much too long"})"), 422,
       R"({"error":{"code":"name_too_long","message":"too long","field":"name"}})"},
  };
  // Made once, outside the loop, so that the rows share a connection and a refusal is followed by
  // another request on it.
  testkit::Exchange exchange(CreateAuthor);
  testkit::Client client = exchange.Connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One kept-alive connection: each answer leaves it usable for the next.
    ASSERT_TRUE(client.Send(c.request));
    auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), c.status);
    EXPECT_EQ((*response)["Content-Type"], "application/json");
    EXPECT_EQ(response->body(), c.body);
  }
}

TEST(JsonRoute, UnavailableAsksToComeBack) {
  testkit::Exchange exchange(CreateAuthor);
  testkit::Client client = exchange.Connect();
  ASSERT_TRUE(client.Send(PostRequest("application/json", R"({"name":"busy"})")));
  auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 503);
  EXPECT_EQ((*response)["Retry-After"], "2");
}

TEST(JsonRoute, CanceledIsNeverAnswered) {
  testkit::Exchange exchange(CreateAuthor);
  testkit::Client client = exchange.Connect();
  ASSERT_TRUE(client.Send(PostRequest("application/json", R"({"name":"gone"})")));
  // The close has to come first; the read after it then shows that no byte was sent before it.
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_EQ(client.Read(10ms), "");
}

// Past the size the server collects, the answer is streamed: the same JSON.
TEST(JsonRoute, LargeAnswerStreamed) {
  json::array many;
  // The array comes to about 1.15 MB of JSON. It is declared before the exchange, whose handler
  // refers to it, and so outlives the server.
  for (int i = 0; i < 40000; ++i) many.push_back(json::object{{"id", i}, {"name", "author"}});
  testkit::Exchange exchange(
      [&](web::ResponseWriter& w, const web::Request&) { web::WriteJson(w, 200, many); });
  testkit::Client client = exchange.Connect();
  ASSERT_TRUE(client.Send("GET /authors HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  // Chunked because the headers leave before the whole length is known.
  EXPECT_EQ((*response)["Transfer-Encoding"], "chunked");
  EXPECT_EQ(json::parse(response->body()), many);
}

}  // namespace
