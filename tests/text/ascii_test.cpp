#include <gtest/gtest.h>

#include "internal/text/char_set.hpp"
#include "internal/text/fold.hpp"

namespace {

// The bytes next to each ASCII range, and bytes past ASCII, which no locale
// may turn into letters or digits here.
TEST(Ascii, ClassesAndFoldingStopAtTheRangeEdges) {
  struct Case {
    char c;
    bool digit, alpha;
    char lower;
  } cases[] = {
      {'/', false, false, '/'},       {'0', true, false, '0'},        {'9', true, false, '9'},
      {':', false, false, ':'},       {'@', false, false, '@'},       {'A', false, true, 'a'},
      {'Z', false, true, 'z'},        {'[', false, false, '['},       {'`', false, false, '`'},
      {'a', false, true, 'a'},        {'z', false, true, 'z'},        {'{', false, false, '{'},
      {'\xc0', false, false, '\xc0'}, {'\xe0', false, false, '\xe0'}, {'\0', false, false, '\0'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.c)));
    EXPECT_EQ(text::IsDigit(c.c), c.digit);
    EXPECT_EQ(text::IsAlpha(c.c), c.alpha);
    EXPECT_EQ(text::IsAlnum(c.c), c.digit || c.alpha);
    EXPECT_EQ(text::ToLower(c.c), c.lower);
  }
  EXPECT_TRUE(text::AllDigits(""));
  EXPECT_TRUE(text::AllDigits("0123456789"));
  EXPECT_FALSE(text::AllDigits("12a"));
  EXPECT_FALSE(text::AllDigits("-1"));
}

TEST(Ascii, EqualFoldIgnoresOnlyTheCaseOfLetters) {
  EXPECT_TRUE(text::EqualFold("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(text::EqualFold("", ""));
  EXPECT_FALSE(text::EqualFold("chunked", "chunke"));
  EXPECT_FALSE(text::EqualFold("chunked ", "chunked"));
  // '@' and '`' differ from 'A' and 'a' by the same bit the case does.
  EXPECT_FALSE(text::EqualFold("@", "`"));
  EXPECT_FALSE(text::EqualFold("[", "{"));
  EXPECT_FALSE(text::EqualFold("\xc0", "\xe0"));
  EXPECT_TRUE(text::StartsWithFold("<html><body>", "<HTML"));
  EXPECT_FALSE(text::StartsWithFold("<htm", "<HTML"));
}

}  // namespace
