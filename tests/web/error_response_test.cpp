// The one answer every route gives an operation's failure: status, body and
// headers by the failure's condition, and what reaches the process log.
#include "internal/web/error_response.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/system/error_category.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "internal/errors/client_facing.hpp"
#include "internal/errors/condition.hpp"
#include "internal/stages/limit_request_time.hpp"
#include "internal/web/error_response_mapping.hpp"
#include "tests/stages/fakes.hpp"

namespace {

namespace json = boost::json;
using errors::Condition;
using namespace std::chrono_literals;

// A layer's own codes, as a store would have them.
enum class StoreErrc {
  // Numbering starts at 1 because value 0 in a boost error_code means success. The rest follow in
  // order, so kCorrupt is 7, the number the log test looks for, and a new code belongs at the end.
  kNoSuchPost = 1,
  kTitleTaken,
  kUnknownAuthor,
  kBusy,
  kSlow,
  kGone,
  kCorrupt,
  kQuietNotFound,  // a not-found the category keeps from clients
};

// Both categories share this mapping, so a facing and a plain error with the same code differ in
// what clients may be told and not in their condition.
boost::system::error_condition ConditionOf(int value) {
  switch (static_cast<StoreErrc>(value)) {
    case StoreErrc::kNoSuchPost:
    case StoreErrc::kQuietNotFound:
      return Condition::kNotFound;
    case StoreErrc::kTitleTaken:
      return Condition::kConflict;
    case StoreErrc::kUnknownAuthor:
      return Condition::kInvalidInput;
    case StoreErrc::kBusy:
      return Condition::kUnavailable;
    case StoreErrc::kSlow:
      return Condition::kTimeout;
    case StoreErrc::kGone:
      return Condition::kCanceled;
    // Leaves the switch for the generic condition below, so a corrupt store matches no
    // errors::Condition and the tests expect it to end as a 500.
    case StoreErrc::kCorrupt:
      break;
  }
  return {value, boost::system::generic_category()};
}

// Says what clients are told about its codes.
class FacingCategory final : public boost::system::error_category, public errors::ClientFacing {
 public:
  const char* name() const noexcept override { return "test.store"; }
  std::string message(int value) const override { return "store code " + std::to_string(value); }
  // Boost calls this when an error_code is compared with a condition. It is noexcept, so an
  // exception out of the mapping would end the process.
  boost::system::error_condition default_error_condition(int value) const noexcept override {
    return ConditionOf(value);
  }
  // An empty string means the category has nothing to tell clients about the code. kSlow, kGone,
  // kCorrupt and kQuietNotFound take that path, and the mapping test then expects the generic text
  // of the condition.
  std::string ClientCode(int value) const override {
    switch (static_cast<StoreErrc>(value)) {
      case StoreErrc::kNoSuchPost:
        return "post_not_found";
      case StoreErrc::kTitleTaken:
        return "title_taken";
      case StoreErrc::kUnknownAuthor:
        return "unknown_author";
      case StoreErrc::kBusy:
        return "store_busy";
      default:
        return {};
    }
  }
  // Built from ClientCode, so code and message are either both present or both empty: kTitleTaken
  // gives "told: title_taken", kQuietNotFound gives "".
  std::string ClientMessage(int value) const override {
    return ClientCode(value).empty() ? "" : "told: " + ClientCode(value);
  }
};

// The same conditions, nothing for clients.
class PlainCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "test.plain"; }
  std::string message(int value) const override { return "plain code " + std::to_string(value); }
  boost::system::error_condition default_error_condition(int value) const noexcept override {
    return ConditionOf(value);
  }
};

// An error_code keeps a pointer to its category, so both objects live at namespace scope and
// outlast the errors made from them.
const FacingCategory kFacing;
const PlainCategory kPlain;

// The default message and the one in Plain both contain "said so", the text the mapping test
// searches for to prove that a layer's message did not leak into the body. Keep that phrase when
// changing either.
errors::Error Facing(StoreErrc e, std::string message = "store said so") {
  return {boost::system::error_code(static_cast<int>(e), kFacing), std::move(message)};
}
errors::Error Plain(StoreErrc e) {
  return {boost::system::error_code(static_cast<int>(e), kPlain), "plain said so"};
}

struct Answered {
  int status;
  json::object error;
};

// Requires a JSON body: parse throws on an empty or malformed one, and at() throws when "error" is
// missing. The size check rejects any other top-level key beside "error".
Answered Answer(testkit::FakeWriter& w) {
  json::value body = json::parse(w.body);
  EXPECT_EQ(body.as_object().size(), 1u) << w.body;
  return {w.final_status, body.at("error").as_object()};
}

// The method and path come back in the expected log line, "POST /v1/posts". The request id is left
// for the test that needs one.
web::RequestData PostData() {
  web::RequestData data;
  data.method = "POST";
  data.target = data.path = "/v1/posts";
  return data;
}

// One row of the mapping table. The name becomes part of the test's name, so it must be unique and
// hold only letters, digits and underscores.
struct Case {
  const char* name;
  errors::Error err;
  int status;
  const char* code;
  const char* message;
  bool field;  // "field" is in the body (as given, or null)
};

// GoogleTest finds this by argument-dependent lookup and prints the case by name instead of
// dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class ErrorMapping : public ::testing::TestWithParam<Case> {};

TEST_P(ErrorMapping, StatusAndBodyByCondition) {
  const Case& c = GetParam();
  web::RequestData data = PostData();
  testkit::FakeWriter w;
  // Every row passes a field name, including those that expect no "field" in the body. That way
  // the 404, 409, 503, 504 and 500 rows prove the name is dropped there and kept for a 422.
  web::WriteError(w, web::Request(data, "192.0.2.1:1"), c.err, "author_id");
  // Compares the whole list, so a second status fails the test even if the last one is right.
  EXPECT_EQ(w.calls, std::vector<int>{c.status});
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
  // Only a 503 asks the client to come back.
  EXPECT_EQ(w.Header().Get("Retry-After"), c.status == 503 ? "2" : "");
  Answered a = Answer(w);
  EXPECT_EQ(a.error.at("code"), c.code);
  EXPECT_EQ(a.error.at("message"), c.message);
  EXPECT_EQ(a.error.contains("field"), c.field);
  if (c.field) {
    EXPECT_EQ(a.error.at("field"), "author_id");
  }
  // The layer's message is for the logs only.
  EXPECT_EQ(w.body.find("said so"), std::string::npos);
}

// Rows with the same code in both categories show what the category changes: kTitleTaken is a 409
// either way, but says "title_taken" when facing and "conflict" when plain. kBusy reads the same
// in both although ClientCode offers "store_busy". kGone has no row because a canceled request
// gets no body to parse.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorMapping,
    ::testing::Values(
        Case{"facing_not_found", Facing(StoreErrc::kNoSuchPost), 404, "post_not_found",
             "told: post_not_found", false},
        Case{"facing_conflict", Facing(StoreErrc::kTitleTaken), 409, "title_taken",
             "told: title_taken", false},
        Case{"facing_invalid", Facing(StoreErrc::kUnknownAuthor), 422, "unknown_author",
             "told: unknown_author", true},
        // A client-facing category that keeps this code to itself.
        Case{"facing_code_kept", Facing(StoreErrc::kQuietNotFound), 404, "not_found", "not found",
             false},
        // The service's own state: generic, whatever the category offers.
        Case{"facing_unavailable", Facing(StoreErrc::kBusy), 503, "unavailable",
             "the service is unavailable, try again later", false},
        Case{"plain_not_found", Plain(StoreErrc::kNoSuchPost), 404, "not_found", "not found",
             false},
        Case{"plain_conflict", Plain(StoreErrc::kTitleTaken), 409, "conflict",
             "the request conflicts with what is stored", false},
        Case{"plain_invalid", Plain(StoreErrc::kUnknownAuthor), 422, "invalid_input",
             "the input cannot be used", true},
        Case{"plain_unavailable", Plain(StoreErrc::kBusy), 503, "unavailable",
             "the service is unavailable, try again later", false},
        Case{"plain_timeout", Plain(StoreErrc::kSlow), 504, "deadline_exceeded",
             "the request took too long to answer", false},
        // A layer's code that no condition covers.
        Case{"errno",
             errors::Error(boost::system::error_code(EIO, boost::system::system_category()),
                           "read said so"),
             500, "internal", "internal error", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ErrorResponse, InvalidWithoutAFieldSaysNull) {
  web::RequestData data = PostData();
  testkit::FakeWriter w;
  web::WriteError(w, web::Request(data, "192.0.2.1:1"), Plain(StoreErrc::kUnknownAuthor));
  Answered a = Answer(w);
  EXPECT_EQ(a.status, 422);
  // at() throws if the key is absent, so this tells a null field apart from a missing one.
  EXPECT_TRUE(a.error.at("field").is_null());
}

TEST(ErrorResponse, WriteInvalidNamesTheField) {
  testkit::FakeWriter w;
  web::WriteInvalid(w, "title", "title_too_long", "a title has at most 200 characters");
  Answered a = Answer(w);
  EXPECT_EQ(a.status, 422);
  // Compares the complete object, so an additional key fails as well; the order of keys does not
  // matter.
  EXPECT_EQ(a.error, (json::object{{"code", "title_too_long"},
                                   {"message", "a title has at most 200 characters"},
                                   {"field", "title"}}));
}

TEST(ErrorResponse, CanceledWritesNothingAndDropsTheConnection) {
  web::RequestData data = PostData();
  for (const errors::Error& err : {Facing(StoreErrc::kGone), Plain(StoreErrc::kGone)}) {
    testkit::FakeWriter w;
    // The checks after the throw matter as much as the throw: status, body and headers must still
    // be untouched, so nothing was written before the exception left.
    EXPECT_THROW(web::WriteError(w, web::Request(data, "192.0.2.1:1"), err), web::AbortResponse);
    EXPECT_TRUE(w.calls.empty());
    EXPECT_TRUE(w.body.empty());
    EXPECT_TRUE(w.Header().Fields().empty());
  }
}

// The failure stays in the process log: one line with what finds the
// request again, and the client learns nothing of it.
TEST(ErrorResponse, InternalDisclosesNothingAndLogsTheFailure) {
  web::RequestData data = PostData();
  data.scope.request_id = "req-42";
  // Captures the descriptor itself, and has to start before WriteError and be restored before the
  // text is read.
  testkit::CapturedFd stderr_capture(STDERR_FILENO);
  testkit::FakeWriter w;
  web::WriteError(w, web::Request(data, "192.0.2.1:1"),
                  Facing(StoreErrc::kCorrupt, "row 7 of posts: checksum\nmismatch"));
  stderr_capture.Restore();

  EXPECT_EQ(w.final_status, 500);
  EXPECT_EQ(w.body, R"({"error":{"code":"internal","message":"internal error"}})");
  auto lines = testkit::Lines(stderr_capture.Text());
  // Stops the test here on a wrong count, since lines[0] is read next. One line also proves that
  // the newline inside the message did not split the entry.
  ASSERT_EQ(lines.size(), 1u) << stderr_capture.Text();
  // The doubled backslash matters: the log must hold the four characters \x0a in place of the
  // newline, not the newline itself.
  EXPECT_NE(lines[0].find("[req-42] POST /v1/posts: row 7 of posts: checksum\\x0amismatch"),
            std::string::npos)
      << lines[0];
  // The category's name and the code's number, kCorrupt being 7, identify the failure apart from
  // its message.
  EXPECT_NE(lines[0].find("test.store 7"), std::string::npos) << lines[0];
}

// The deadline stage answers 504 after a handler that wrote nothing; a
// handler that answers a failure after the deadline answers the same.
TEST(ErrorResponse, DeadlineStageInFrontAnswers504) {
  struct DeadlineCase {
    const char* name;
    errors::Error err;
    bool wait;    // the handler waits for the deadline before answering
    bool logged;  // the failure reaches the process log
  } cases[] = {
      {"timeout_before_deadline", Plain(StoreErrc::kSlow), false, false},
      {"timeout_after_deadline", Plain(StoreErrc::kSlow), true, false},
      {"unavailable_after_deadline", Plain(StoreErrc::kBusy), true, false},
      {"conflict_after_deadline", Facing(StoreErrc::kTitleTaken), true, false},
      {"internal_after_deadline", Plain(StoreErrc::kCorrupt), true, true},
  };
  // Each row must end as a 504, whatever its error gives alone. For example kBusy is a 503 with
  // Retry-After "2" in the mapping test, but after the 2 ms deadline it must be a 504 without that
  // header.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web::Handler handler =
        stages::limitRequestTimeAfter(2ms)([&](web::ResponseWriter& w, const web::Request& r) {
          while (c.wait && !r.Context().Deadline().Expired()) std::this_thread::sleep_for(1ms);
          web::WriteError(w, r, c.err);
        });
    web::RequestData data = PostData();
    // A fresh capture for each row, so one row's log output cannot satisfy or spoil the next one's
    // check.
    testkit::CapturedFd stderr_capture(STDERR_FILENO);
    testkit::FakeWriter w;
    handler(w, web::Request(data, "192.0.2.1:1"));
    stderr_capture.Restore();
    // Exactly one status may go out, though both the handler and the stage around it can answer.
    EXPECT_EQ(w.sent, std::vector<int>{504});
    EXPECT_EQ(w.Header().Get("Retry-After"), "");
    Answered a = Answer(w);
    EXPECT_EQ(a.error.at("code"), "deadline_exceeded");
    EXPECT_EQ(stderr_capture.Text().find("plain said so") != std::string::npos, c.logged);
  }
}

// The deadline is an hour away, so it cannot expire here and the exception has to come from the
// canceled error. The stage must let it pass without writing an answer of its own.
TEST(ErrorResponse, CanceledPassesTheDeadlineStage) {
  web::Handler handler =
      stages::limitRequestTimeAfter(1h)([](web::ResponseWriter& w, const web::Request& r) {
        web::WriteError(w, r, Plain(StoreErrc::kGone));
      });
  web::RequestData data = PostData();
  testkit::FakeWriter w;
  EXPECT_THROW(handler(w, web::Request(data, "192.0.2.1:1")), web::AbortResponse);
  EXPECT_TRUE(w.calls.empty());
}

}  // namespace
