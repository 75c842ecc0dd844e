#include "internal/web/log_line.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "tests/stages/chain.hpp"

namespace {

using namespace testkit;

struct EscapeCase {
  std::string in;
  std::string out;
};

TEST(LogLine, Escapes) {
  const EscapeCase cases[] = {
      {"plain-Text_1.2", "plain-Text_1.2"},
      {"a\r\nb", "a\\x0d\\x0ab"},
      {"tab\there", "tab\\x09here"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"back\\x0a", "back\\\\x0a"},
      // Valid UTF-8 stays readable; what is not, and C1 controls, is escaped.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82"},
      {"\xff\x80", "\\xff\\x80"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\xc2\\x9b2J"},
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
      {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
      {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
      {"cut\xe2\x82", "cut\\xe2\\x82"},
      {"beyond\xf4\x90\x80\x80", "beyond\\xf4\\x90\\x80\\x80"},
      // Line and paragraph separators end a line in some viewers, and bidi
      // controls reorder what follows them on screen: escaped byte by byte.
      {"a\xe2\x80\xa8"
       "b",
       "a\\xe2\\x80\\xa8"
       "b"},
      {"a\xe2\x80\xa9"
       "b",
       "a\\xe2\\x80\\xa9"
       "b"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
       "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad\\xe2\\x80\\xae"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
       "\\xe2\\x81\\xa6\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9"},
      // Their neighbours are ordinary text: U+2027, U+202F, U+2065, U+206A.
      {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
  };
  for (const auto& c : cases) {
    web::LogLine line;
    line.AppendEscaped(c.in);
    EXPECT_EQ(line.View(), c.out) << c.in;
  }
}

TEST(LogLine, GrowsPastInlineRoom) {
  web::LogLine line;
  std::string want;
  for (int i = 0; i < 300; ++i) {
    line.Append("abc");
    line.AppendEscaped("\n");
    line.AppendDecimal(static_cast<unsigned>(i), 3);
    want += "abc\\x0a";
    char digits[8];
    std::snprintf(digits, sizeof digits, "%03d", i);
    want += digits;
  }
  ASSERT_GT(want.size(), web::LogLine::kInline);
  EXPECT_EQ(line.View(), want);
}

TEST(LogLine, TailFormats) {
  web::LogLine line;
  stages::AppendLogTail(line, 0, 0, std::chrono::nanoseconds(1500));
  EXPECT_EQ(line.View(), "000 0B in 1.5µs");
  web::LogLine other;
  stages::AppendLogTail(other, 404, 19, std::chrono::seconds(90));
  EXPECT_EQ(other.View(), "404 19B in 1m30s");
}

// Header values the HTTP parser lets through (tab, quotes, bytes from 0x80)
// and some it does not (CR, LF, other control bytes), which the log must
// survive all the same.
TEST(LogLine, HostileRequestStaysOnOneLine) {
  Chain chain;
  chain.Router().Get("/", [](web::ResponseWriter& w, const web::Request&) { w.Write("x"); });
  std::string id = "a\r\n2025/01/01 00:00:00 [forged] \"GET\"\t\\\xff";
  TestRequest req("GET", "/?q=\"x\"", {{"X-Request-Id", id}});
  req.data.host = "h\tost\n";
  FakeWriter w;
  std::string line = chain.Serve(w, req);
  EXPECT_EQ(Lines(chain.LastLogged()).size(), 1u);
  EXPECT_EQ(line.substr(0, line.find(" - ")),
            "[a\\x0d\\x0a2025/01/01 00:00:00 [forged] \\\"GET\\\"\\x09\\\\\\xff] "
            "\"GET http://h\\x09ost\\x0a/?q=\\\"x\\\" HTTP/1.1\" from 10.0.0.1:5555");
}

TEST(LogLine, HugeIdIsLoggedWhole) {
  Chain chain;
  chain.Router().Get("/", [](web::ResponseWriter& w, const web::Request&) { w.Write("x"); });
  std::string id(200000, 'i');
  id[1000] = '\n';
  TestRequest req("GET", "/", {{"X-Request-Id", id}});
  FakeWriter w;
  std::string line = chain.Serve(w, req);
  EXPECT_EQ(Lines(chain.LastLogged()).size(), 1u);
  std::string want = "[" + id.substr(0, 1000) + "\\x0a" + id.substr(1001) + "] ";
  EXPECT_EQ(line.substr(0, want.size()), want);
  EXPECT_NE(line.find(" - 200 1B in "), std::string::npos);
}

}  // namespace
