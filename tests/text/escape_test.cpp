#include "internal/text/escape.hpp"

#include <gtest/gtest.h>

namespace {

// The one escaper of both logs. The request log's fields (quotes escaped)
// have their own table in tests/stages; here both ways side by side, for the
// cases where they differ and those where they must not.
TEST(Escape, KeepingAndEscapingQuotes) {
  struct Case {
    std::string in;
    std::string keep;
    std::string escape;
  };
  const Case cases[] = {
      {"", "", ""},
      // Plain ASCII messages of the process log read as written.
      {"ERROR: relation \"x\\y\" does not exist", "ERROR: relation \"x\\y\" does not exist",
       "ERROR: relation \\\"x\\\\y\\\" does not exist"},
      {"bad thing\n2031/01/02 03:04:05 Server Port: :443 FORGED\x1b]0;owned\x07\x1b[2J",
       "bad thing\\x0a2031/01/02 03:04:05 Server Port: :443 FORGED\\x1b]0;owned\\x07\\x1b[2J",
       "bad thing\\x0a2031/01/02 03:04:05 Server Port: :443 FORGED\\x1b]0;owned\\x07\\x1b[2J"},
      {std::string("\0\r\t\x7f", 4), "\\x00\\x0d\\x09\\x7f", "\\x00\\x0d\\x09\\x7f"},
      // Valid UTF-8 passes; broken UTF-8, C1 controls, separators and bidi
      // controls do not, in either way.
      {"caf\xc3\xa9 \"\xe2\x82\xac\"", "caf\xc3\xa9 \"\xe2\x82\xac\"",
       "caf\xc3\xa9 \\\"\xe2\x82\xac\\\""},
      {"\xc2\x9b\xe2\x80\xa8\xe2\x80\xae\xff", "\\xc2\\x9b\\xe2\\x80\\xa8\\xe2\\x80\\xae\\xff",
       "\\xc2\\x9b\\xe2\\x80\\xa8\\xe2\\x80\\xae\\xff"},
      {"cut\xe2\x82", "cut\\xe2\\x82", "cut\\xe2\\x82"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::Escaped(c.in), c.keep) << c.in;
    EXPECT_EQ(text::Escaped(c.in, text::Quotes::kEscape), c.escape) << c.in;
  }
}

}  // namespace
