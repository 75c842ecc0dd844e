/*
 * Checks percent-decoding, the hex digit lookup and the trimming helpers on literal inputs with
 * exact results. Each decoding input runs twice, once with the default treatment of an escaped NUL
 * and once refusing it, so a row states both outcomes.
 */
#include "internal/text/percent.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/text/hex.hpp"
#include "internal/text/trim.hpp"

namespace {

TEST(PercentDecode, DecodesEscapesOfEitherCase) {
  using text::EscapedNul;
  struct Case {
    std::string in;
    std::optional<std::string> allow, refuse;  // by what happens to a NUL escape
  } cases[] = {
      {"", "", ""},
      {"a+b", "a+b", "a+b"},
      {"%41%6a%6A", "Ajj", "Ajj"},
      {"100%25", "100%", "100%"},
      {"%2", std::nullopt, std::nullopt},
      {"%", std::nullopt, std::nullopt},
      {"%g0", std::nullopt, std::nullopt},
      {"%0g", std::nullopt, std::nullopt},
      {"%-1", std::nullopt, std::nullopt},
      {"a%00b", std::string("a\0b", 3), std::nullopt},
      {"%2500", "%00", "%00"},  // an escaped "%" before "00" is no NUL
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::PercentDecode(c.in), c.allow);
    EXPECT_EQ(text::PercentDecode(c.in, EscapedNul::kRefuse), c.refuse);
  }
}

TEST(HexValue, DigitsOnly) {
  EXPECT_EQ(text::HexValue('0'), 0);
  EXPECT_EQ(text::HexValue('9'), 9);
  EXPECT_EQ(text::HexValue('a'), 10);
  EXPECT_EQ(text::HexValue('F'), 15);
  // The explicit length of 11 keeps the trailing NUL among the rejected characters; '/', ':', '@'
  // and '`' sit right beside the digit and letter ranges.
  for (char c : std::string("gG-+ x/:@`\0", 11)) EXPECT_EQ(text::HexValue(c), -1) << int(c);
}

TEST(Trim, TakesOnlyTheCharactersNamed) {
  EXPECT_EQ(text::Trim(" \t a b\t "), "a b");
  EXPECT_EQ(text::Trim(" \t "), "");
  EXPECT_EQ(text::Trim("\ra\n"), "\ra\n");
  // CR and LF are stripped only when named; the default set leaves them in place.
  EXPECT_EQ(text::Trim("\ra\n", "\r\n"), "a");
  EXPECT_EQ(text::TrimLeft("  a  "), "a  ");
  EXPECT_EQ(text::TrimRight("  a  "), "  a");
}

}  // namespace
