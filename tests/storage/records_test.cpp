// The records' pieces that need no database: timestamps, tag arrays, JSON.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include "internal/storage/posts.hpp"
#include "internal/storage/text_array.hpp"
#include "internal/storage/timestamp.hpp"
#include "internal/storage/users.hpp"

namespace storage {
namespace {

TEST(Timestamp, ReadsTheServersFormAndWritesRFC3339WithItsOffset) {
  struct Case {
    std::string server, rfc3339;
  };
  const Case cases[] = {
      {"2025-01-02 15:04:05+00", "2025-01-02T15:04:05+00:00"},
      {"2025-01-02 15:04:05.123456+01", "2025-01-02T15:04:05.123456+01:00"},
      {"2025-01-02 15:04:05.1-08", "2025-01-02T15:04:05.1-08:00"},
      {"2025-01-02 15:04:05.000500+05:30", "2025-01-02T15:04:05.0005+05:30"},
      {"1999-12-31 23:59:59.999999-03:30", "1999-12-31T23:59:59.999999-03:30"},
      {"2024-02-29 00:00:00+14", "2024-02-29T00:00:00+14:00"},
      // An offset with seconds (old local mean times) is shown to the
      // minute; the local time moves so the instant stays the same.
      {"1900-01-01 00:00:00+00:09:21", "1899-12-31T23:59:39+00:09"},
  };
  for (const auto& c : cases) {
    auto t = ParseTimestamptz(c.server);
    ASSERT_TRUE(t) << c.server;
    EXPECT_EQ(FormatRFC3339(*t), c.rfc3339) << c.server;
  }
  // Same instant, different offsets.
  EXPECT_EQ(ParseTimestamptz("2025-01-02 15:04:05+01")->instant,
            ParseTimestamptz("2025-01-02 14:04:05+00")->instant);
  for (std::string bad :
       {"", "infinity", "-infinity", "2025-01-02 15:04:05", "2025-02-30 00:00:00+00",
        "2025-01-02 15:04:05+1", "0001-01-01 00:00:00+00 BC", "10000-01-01 00:00:00+00",
        "2025-01-02 15:04:05.+00"}) {
    EXPECT_FALSE(ParseTimestamptz(bad)) << bad;
  }
}

TEST(TextArray, RoundTripsAnyStrings) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"go"},
      {"a,b", "{x}", "NULL", "", " spaced ", "quote\"d", "back\\slash", "ünï©ødé", "new\nline"},
  };
  for (const auto& items : cases) {
    auto decoded = DecodeTextArray(EncodeTextArray(items));
    ASSERT_TRUE(decoded) << EncodeTextArray(items);
    EXPECT_EQ(*decoded, items);
  }
  EXPECT_EQ(EncodeTextArray({"a\"b", "c\\"}), R"({"a\"b","c\\"})");
  // The server's own output leaves simple elements unquoted.
  EXPECT_EQ(DecodeTextArray(R"({a,"b c",NULLX,"NULL"})"),
            (std::vector<std::string>{"a", "b c", "NULLX", "NULL"}));
  for (std::string bad : {"", "{", "a,b", "{a,NULL}", "{{a},{b}}", "{\"a}", "{a,}", "{,a}",
                          "{\"a\"b}", "[1:1]={a}"}) {
    EXPECT_FALSE(DecodeTextArray(bad)) << bad;
  }
}

TEST(JSON, RecordsUseTheirJSONNamesAndNeverThePassword) {
  User u;
  u.ID = 7;
  u.Username = "ana";
  u.Email = "ana@example.com";
  u.Password = "hunter2";
  u.CreatedAt = *ParseTimestamptz("2025-01-02 15:04:05.5+02");
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(u)),
            R"({"id":7,"username":"ana","email":"ana@example.com",)"
            R"("created_at":"2025-01-02T15:04:05.5+02:00"})");

  Post p;
  p.ID = 3;
  p.Content = "body \"quoted\"";
  p.Title = "t";
  p.UserID = 7;
  p.Tags = {"a", "b"};
  p.CreatedAt = *ParseTimestamptz("2025-01-02 15:04:05+00");
  p.UpdatedAt = *ParseTimestamptz("2025-01-03 15:04:05-05");
  EXPECT_EQ(
      boost::json::serialize(boost::json::value_from(p)),
      R"({"id":3,"content":"body \"quoted\"","title":"t","user_id":7,"tags":["a","b"],)"
      R"("created_at":"2025-01-02T15:04:05+00:00","updated_at":"2025-01-03T15:04:05-05:00"})");
  p.Tags.clear();
  EXPECT_NE(boost::json::serialize(boost::json::value_from(p)).find(R"("tags":[])"),
            std::string::npos);
}

}  // namespace
}  // namespace storage
