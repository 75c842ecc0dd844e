// Reading a route's typed input from a request's JSON body: what is taken,
// and what each refusal answers.
#include "internal/web/json_reader.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/fake_writer.hpp"

namespace {

namespace json = boost::json;

// A value whose own conversion throws on text it refuses, as a route's
// types may.
struct Slug {
  std::string text;
};
// Boost.JSON finds this by argument-dependent lookup when a field of type Slug is converted. It
// refuses in two ways, both by throwing: as_string on a value that is no string, and
// invalid_argument on an empty text or one with a space. The reader has to turn either into an
// error value, which the throwing_conversion case checks with "has space".
Slug tag_invoke(json::value_to_tag<Slug>, const json::value& v) {
  const json::string& s = v.as_string();  // throws on another kind
  if (s.empty() || s.find(' ') != json::string::npos) throw std::invalid_argument("bad slug");
  return {std::string(s)};
}

// The initialisers are what a field keeps when its key is absent, so those of the optional fields
// differ from what the tests send.
struct NewPost {
  std::string title;
  std::string content;
  std::int64_t user_id = 0;
  // Not empty by default, so that a reader which cleared the vector for an absent key would be
  // noticed.
  std::vector<std::string> tags{"general"};
  // The optional makes null an accepted value for this key; null for tags, a plain vector, is
  // refused as wrong_type.
  std::optional<std::string> summary;
  std::map<std::string, std::string> labels;
  Slug slug{"default-slug"};
};

// Ties each key to the member it fills. A required key left out answers missing_field, an optional
// one leaves the member alone, and a key not in this table answers unknown_field, so a new member
// needs an entry here before a body may carry it.
constexpr web::JsonFields kNewPost{
    web::RequiredField("title", &NewPost::title),
    web::RequiredField("content", &NewPost::content),
    web::RequiredField("user_id", &NewPost::user_id),
    web::OptionalField("tags", &NewPost::tags),
    web::OptionalField("summary", &NewPost::summary),
    web::OptionalField("labels", &NewPost::labels),
    web::OptionalField("slug", &NewPost::slug),
};

// Builds a POST by hand and reads it with no server involved. The request data is local and gone
// on return, so the result must not point into it.
web::JsonInput<NewPost> Read(std::string_view content_type, std::string_view body) {
  web::RequestData data;
  data.method = "POST";
  data.target = data.path = "/v1/posts";
  // A default-constructed view has null data and stands for no header at all; an empty literal
  // would have non-null data and add an empty header. The no_content_type case relies on this.
  if (content_type.data() != nullptr) data.headers.Add("Content-Type", content_type);
  data.body = body;
  return web::ReadJson(web::Request(data, "192.0.2.1:1"), kNewPost);
}

constexpr std::string_view kJson = "application/json";
// The three required fields and nothing else, so a case built on it is refused for what the case
// adds or for its media type.
const std::string kMinimal = R"({"title":"t","content":"c","user_id":7})";

// One body or media type that must be refused, with the whole error expected. The body is an
// owning string because many rows build theirs at run time.
struct Refused {
  const char* name;
  std::string_view content_type;
  std::string body;
  int status;
  const char* code;
  const char* field;  // "" when the refusal names none
};

// GoogleTest picks this up by argument-dependent lookup; without it a failing case would be shown
// as the raw bytes of the struct.
void PrintTo(const Refused& c, std::ostream* os) {
  *os << c.name;
}

class JsonRefusal : public ::testing::TestWithParam<Refused> {};

TEST_P(JsonRefusal, AnswersWithStatusCodeAndField) {
  const Refused& c = GetParam();
  // Declared outside the macro below, whose statement runs in a block of its own, so that the
  // result can still be examined afterwards.
  web::JsonInput<NewPost> in;
  // Whatever the body does, including a conversion that throws, the refusal has to come back as a
  // value.
  ASSERT_NO_THROW(in = Read(c.content_type, c.body));
  ASSERT_FALSE(in.has_value());
  EXPECT_EQ(in.error().status, c.status);
  EXPECT_EQ(in.error().code, c.code);
  EXPECT_EQ(in.error().field, c.field);
  EXPECT_FALSE(in.error().message.empty());
}

// Puts extra after a comma behind the three required fields, so it must not be empty.
// Post("\"tags\":[],") ends in "[],}", which is how the trailing comma case is made.
std::string Post(std::string_view extra) {
  return R"({"title":"t","content":"c","user_id":7,)" + std::string(extra) + "}";
}

// Nested(2) gives {"tags":[[]]}. The required fields are missing too, so malformed_json at depth
// 100 shows that the parser's refusal comes before the check of fields.
std::string Nested(int depth) {
  return R"({"tags":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// Where a body has more than one thing to refuse, the expected code also fixes which check comes
// first. In invalid_utf8 the byte C3 opens a two-byte sequence that 28 cannot continue. In
// beyond_int64 the number is INT64_MAX plus one, still a valid JSON number, so it is the type that
// is wrong. For duplicate_nested the field is the inner key "a", not "labels". The last argument
// names each test after its row, so row names must be unique and hold just letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonRefusal,
    ::testing::Values(
        // The media type.
        Refused{"no_content_type", {}, kMinimal, 415, "unsupported_media_type", ""},
        Refused{"text_plain", "text/plain", kMinimal, 415, "unsupported_media_type", ""},
        Refused{"json_suffix_type", "application/problem+json", kMinimal, 415,
                "unsupported_media_type", ""},
        Refused{"longer_subtype", "application/jsonx", kMinimal, 415, "unsupported_media_type", ""},
        // Larger than the cap, though valid.
        Refused{"over_cap", kJson,
                Post(R"("summary":")" + std::string(web::kMaxJsonBody, 'a') + "\""), 413,
                "body_too_large", ""},
        // Not JSON, or not only standard JSON.
        Refused{"empty", kJson, "", 400, "malformed_json", ""},
        Refused{"cut_short", kJson, R"({"title":"t")", 400, "malformed_json", ""},
        Refused{"trailing_comma", kJson, Post(R"("tags":[],)"), 400, "malformed_json", ""},
        Refused{"comment", kJson, "/* c */" + kMinimal, 400, "malformed_json", ""},
        Refused{"second_document", kJson, kMinimal + "{}", 400, "malformed_json", ""},
        Refused{"invalid_utf8", kJson, Post("\"summary\":\"\xC3\x28\""), 400, "malformed_json", ""},
        Refused{"too_deep", kJson, Nested(100), 400, "malformed_json", ""},
        // Not an object.
        Refused{"array", kJson, "[]", 400, "not_an_object", ""},
        Refused{"string", kJson, R"("title")", 400, "not_an_object", ""},
        Refused{"null", kJson, "null", 400, "not_an_object", ""},
        // Keys.
        Refused{"duplicate", kJson, Post(R"("title":"again")"), 400, "duplicate_field", "title"},
        // Equal once the escape is read: the same key to any JSON reader.
        Refused{"duplicate_escaped", kJson, Post(R"("t\u0069tle":"again")"), 400, "duplicate_field",
                "title"},
        Refused{"duplicate_nested", kJson, Post(R"("labels":{"a":"1","b":"2","a":"3"})"), 400,
                "duplicate_field", "a"},
        Refused{"unknown", kJson, Post(R"("titel":"x")"), 400, "unknown_field", "titel"},
        Refused{"missing", kJson, R"({"title":"t","content":"c"})", 400, "missing_field",
                "user_id"},
        // Types.
        Refused{"string_for_integer", kJson, R"({"title":"t","content":"c","user_id":"7"})", 400,
                "wrong_type", "user_id"},
        Refused{"fraction_for_integer", kJson, R"({"title":"t","content":"c","user_id":1.5})", 400,
                "wrong_type", "user_id"},
        Refused{"bool_for_integer", kJson, R"({"title":"t","content":"c","user_id":true})", 400,
                "wrong_type", "user_id"},
        Refused{"beyond_int64", kJson,
                R"({"title":"t","content":"c","user_id":9223372036854775808})", 400, "wrong_type",
                "user_id"},
        Refused{"null_for_required", kJson, R"({"title":null,"content":"c","user_id":7})", 400,
                "wrong_type", "title"},
        Refused{"null_for_optional_not_nullable", kJson, Post(R"("tags":null)"), 400, "wrong_type",
                "tags"},
        Refused{"string_for_array", kJson, Post(R"("tags":"a")"), 400, "wrong_type", "tags"},
        Refused{"number_in_array", kJson, Post(R"("tags":["a",1])"), 400, "wrong_type", "tags"},
        Refused{"number_for_nullable", kJson, Post(R"("summary":5)"), 400, "wrong_type", "summary"},
        // The field type's own conversion throws: contained, told as a type.
        Refused{"throwing_conversion", kJson, Post(R"("slug":"has space")"), 400, "wrong_type",
                "slug"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonInput, MediaTypeIgnoresCaseAndParameters) {
  for (std::string_view type :
       {"application/json", "Application/JSON", "application/json; charset=utf-8",
        " application/json ;charset=UTF-8", "application/json;"}) {
    SCOPED_TRACE(type);
    // The line end after the object is whitespace and accepted, unlike the second document refused
    // above.
    auto in = Read(type, kMinimal + "\r\n");
    EXPECT_TRUE(in.has_value()) << (in ? "" : in.error().code);
  }
}

TEST(JsonInput, OptionalFieldsKeepTheirDefaultsWhenAbsent) {
  auto in = Read(kJson, kMinimal);
  ASSERT_TRUE(in.has_value()) << in.error().code;
  EXPECT_EQ(in->title, "t");
  EXPECT_EQ(in->content, "c");
  EXPECT_EQ(in->user_id, 7);
  EXPECT_EQ(in->tags, std::vector<std::string>{"general"});
  EXPECT_FALSE(in->summary.has_value());
  EXPECT_TRUE(in->labels.empty());
  EXPECT_EQ(in->slug.text, "default-slug");
}

TEST(JsonInput, EveryFieldGiven) {
  // Unicode escapes and text past the stack arena: the values are copied out
  // whole before the parsed body goes.
  std::string long_content(10000, 'x');
  // The keys come in the reverse of their order in kNewPost, so filling the fields cannot depend
  // on position.
  auto in = Read(kJson, R"({"slug":"a-b","labels":{"k":"v"},"summary":null,"tags":["x","y"],)"
                        R"("user_id":9223372036854775807,"content":")" +
                            long_content + R"(","title":"caf\u00e9 \ud83d\ude00"})");
  ASSERT_TRUE(in.has_value()) << in.error().code << ": " << in.error().message;
  // The escape 00e9 becomes the two bytes C3 A9, and the surrogate pair d83d de00 joins into one
  // character of four bytes.
  EXPECT_EQ(in->title, "caf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(in->content, long_content);
  // The largest value taken; one more is the beyond_int64 refusal.
  EXPECT_EQ(in->user_id, INT64_MAX);
  EXPECT_EQ(in->tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(in->summary.has_value());
  EXPECT_EQ(in->labels, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(in->slug.text, "a-b");
}

TEST(JsonInput, BodyOfExactlyTheCapIsRead) {
  std::string body = Post(R"("summary":")");
  // Post has already closed the object, so body ends in an opened quote and a brace, and that
  // brace becomes the first character of the summary. The 2 leaves room for the closing quote and
  // the real closing brace, which brings the size to the cap exactly.
  body += std::string(web::kMaxJsonBody - body.size() - 2, 'a') + "\"}";
  ASSERT_EQ(body.size(), web::kMaxJsonBody);
  auto in = Read(kJson, body);
  ASSERT_TRUE(in.has_value()) << in.error().code;
  // With an empty summary the body is one byte longer than the opened one above, so the difference
  // counts the stray brace and all the a's.
  EXPECT_EQ(in->summary->size(), web::kMaxJsonBody - Post(R"("summary":"")").size());
}

// Many keys in one object: duplicates are found by sorting, not by
// comparing each key with every other.
TEST(JsonInput, DuplicateAmongManyKeys) {
  std::string labels;
  // The keys run from k0 to k19999 and come to about 249 kB, which has to stay under kMaxJsonBody
  // or the answer would be body_too_large instead. Each entry ends in a comma, ready for the
  // repeated k12345.
  for (int i = 0; i < 20000; ++i) labels += "\"k" + std::to_string(i) + "\":\"v\",";
  auto in = Read(kJson, Post(R"("labels":{)" + labels + R"("k12345":"again"})"));
  ASSERT_FALSE(in.has_value());
  EXPECT_EQ(in.error().code, "duplicate_field");
  EXPECT_EQ(in.error().field, "k12345");
}

// The refusal as the client reads it.
TEST(JsonInput, RefusalBodyNamesTheFieldInItsMessage) {
  auto in = Read(kJson, Post(R"("titel":"x")"));
  ASSERT_FALSE(in.has_value());
  testkit::FakeWriter w;
  web::WriteError(w, in.error());
  EXPECT_EQ(w.final_status, 400);
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
  json::value body = json::parse(w.body);
  const json::object& error = body.at("error").as_object();
  EXPECT_EQ(error.at("code"), "unknown_field");
  // A field of its own is a 422's alone.
  EXPECT_FALSE(error.contains("field"));
  // With no field member in the body, the message is where the client learns which key was
  // refused.
  EXPECT_NE(error.at("message").as_string().find("titel"), json::string::npos);
  EXPECT_EQ(body.as_object().size(), 1u);
}

}  // namespace
