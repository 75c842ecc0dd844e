/*
 * Checks decimal conversion in both directions: strict parsing, which gives a value for the whole
 * text or none at all, and writing with a minimum digit count. Signed 64-bit parsing runs as a
 * table with one test per row; the other types and the writer have tests of their own.
 */
#include "internal/text/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

struct IntRow {
  // A std::string rather than a C string, so the row built from "1\0" with length 2 keeps its NUL;
  // cut to "1" it would parse.
  std::string text;
  std::optional<std::int64_t> value;
};

class ParseIntTable : public testing::TestWithParam<IntRow> {};

TEST_P(ParseIntTable, Reads) {
  EXPECT_EQ(text::ParseInt(GetParam().text), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseIntTable,
    testing::Values(
        IntRow{"0", 0}, IntRow{"40", 40}, IntRow{"+40", 40}, IntRow{"-1", -1}, IntRow{"-0", 0},
        IntRow{"+0", 0}, IntRow{"007", 7}, IntRow{"9223372036854775807", INT64_MAX},
        IntRow{"-9223372036854775808", INT64_MIN}, IntRow{"+009223372036854775807", INT64_MAX},
        IntRow{"", std::nullopt}, IntRow{"+", std::nullopt}, IntRow{"-", std::nullopt},
        IntRow{" 40", std::nullopt}, IntRow{"40 ", std::nullopt}, IntRow{"4_0", std::nullopt},
        IntRow{"4,000", std::nullopt}, IntRow{"abc", std::nullopt}, IntRow{"0x10", std::nullopt},
        IntRow{"1e3", std::nullopt}, IntRow{"++1", std::nullopt}, IntRow{"+-1", std::nullopt},
        IntRow{"1.0", std::nullopt}, IntRow{"9223372036854775808", std::nullopt},
        IntRow{"-9223372036854775809", std::nullopt}, IntRow{"99999999999999999999", std::nullopt},
        IntRow{"\xd9\xa3", std::nullopt},  // Arabic-Indic digit three
        IntRow{std::string("1\0", 2), std::nullopt}));

TEST(ParseDecimal, UnsignedTakesNoSign) {
  EXPECT_EQ(text::ParseDecimal<unsigned>("65535"), 65535u);
  EXPECT_EQ(text::ParseDecimal<unsigned>("-1"), std::nullopt);
  EXPECT_EQ(text::ParseDecimal<unsigned>("+1"), std::nullopt);
  // The range is that of the type asked for: 65536 is one past the largest uint16_t, so it yields
  // no value instead of wrapping to 0.
  EXPECT_EQ(text::ParseDecimal<std::uint16_t>("65536"), std::nullopt);
  EXPECT_EQ(text::ParseDecimal<int>("-7"), -7);
}

TEST(WriteDecimal, PadsToTheDigitsAskedFor) {
  struct Case {
    std::uint64_t value;
    // A floor, not a fixed width: 1234 with 3 still gives all four digits.
    int min_digits;
    const char* want;
  } cases[] = {
      {0, 1, "0"},
      {7, 3, "007"},
      {1234, 3, "1234"},
      {42, 6, "000042"},
      {UINT64_MAX, 1, "18446744073709551615"},
      {1, 24, "000000000000000000000001"},
  };
  for (const auto& c : cases) {
    // Holds the longest row, 24 digits; the returned end delimits the text, so the check relies on
    // no terminator.
    char out[32];
    char* end = text::WriteDecimal(out, c.value, c.min_digits);
    EXPECT_EQ(std::string(out, end), c.want);
  }
}

}  // namespace
