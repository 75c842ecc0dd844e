/*
 * Checks the text form of durations in both directions, against tables of exact nanosecond counts.
 * One table lists texts with the value they must parse to, a second lists texts that must be
 * refused, and a third lists values with the text they must be written as. The third also parses
 * each written text again, which ties the formatter to the parser. The rows reach both ends of the
 * signed 64-bit range, where the negative side holds one nanosecond more.
 */
#include "internal/env/duration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using env::Duration;
using std::chrono::nanoseconds;
using namespace std::chrono_literals;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct ParseRow {
  std::string text;
  std::int64_t ns;
};

class ParseDurationAccepts : public testing::TestWithParam<ParseRow> {};

TEST_P(ParseDurationAccepts, Value) {
  auto got = env::ParseDuration(GetParam().text);
  // Stops here on a refused text, because the next line dereferences the optional.
  ASSERT_TRUE(got.has_value()) << GetParam().text;
  EXPECT_EQ(got->count(), GetParam().ns) << GetParam().text;
}

// Parts add up in whatever order they come and may repeat, so "3m3m" is six minutes. The sign
// covers the whole sum: "-9223372036854775807ns1ns" is -(9223372036854775807 + 1), which is
// exactly kMin. Twenty threes after the point, in hours, fall just short of 1'200'000'000'000 ns
// and must be cut to 1'199'999'999'999, not rounded up. Microseconds are accepted as "us", with
// the micro sign and with the Greek letter mu.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseDurationAccepts,
    testing::Values(
        ParseRow{"0", 0}, ParseRow{"+0", 0}, ParseRow{"-0", 0}, ParseRow{"0s", 0},
        ParseRow{"5s", nanoseconds(5s).count()}, ParseRow{"+5s", nanoseconds(5s).count()},
        ParseRow{"300ms", nanoseconds(300ms).count()}, ParseRow{"-5m", nanoseconds(-5min).count()},
        ParseRow{"1h30m", nanoseconds(90min).count()}, ParseRow{"1.5h", nanoseconds(90min).count()},
        ParseRow{"30m1h", nanoseconds(90min).count()}, ParseRow{"3m3m", nanoseconds(6min).count()},
        ParseRow{"1ns", 1}, ParseRow{"1us", 1000}, ParseRow{"1.5\u00b5s", 1500},
        ParseRow{"1.5\u03bcs", 1500}, ParseRow{".5s", 500'000'000}, ParseRow{"1.s", 1'000'000'000},
        ParseRow{"00001s", 1'000'000'000}, ParseRow{"1h1m1s1ms1us1ns", 3'661'001'001'001},
        // Fractions truncate to whole nanoseconds, exactly, however long.
        ParseRow{"0.9ns", 0}, ParseRow{"1.0000000009s", 1'000'000'000},
        ParseRow{"0.9999999999s", 999'999'999},
        ParseRow{"0.33333333333333333333h", 1'199'999'999'999},
        ParseRow{"1.000000000000000000000000000000000001h", 3'600'000'000'000},
        ParseRow{"-1.5ns", -1},
        // The edges of the range; the negative one is one larger.
        ParseRow{"9223372036854775807ns", kMax}, ParseRow{"9223372036854775807.9ns", kMax},
        ParseRow{"2562047h47m16.854775807s", kMax}, ParseRow{"2562047h47m16.8547758079s", kMax},
        ParseRow{"-9223372036854775808ns", kMin}, ParseRow{"-2562047h47m16.854775808s", kMin},
        ParseRow{"-9223372036854775807ns1ns", kMin}));

// The parameter is a std::string rather than a C string so that the row with a trailing NUL keeps
// its third byte.
class ParseDurationRejects : public testing::TestWithParam<std::string> {};

TEST_P(ParseDurationRejects, Text) {
  EXPECT_FALSE(env::ParseDuration(GetParam()).has_value()) << GetParam();
}

// Only a single "0" may go without a unit; "00" and "15" may not. The range is checked on the sum
// as well as on each part: "9223372036854775807ns1ns" is one too many, and
// 2562047h47m16.854775808s is refused here although its negative is accepted above.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseDurationRejects,
    testing::Values("", "+", "-", "15", "00", "-15", "5 m", " 5m", "5m ", "1h 30m", "1hh", "1x",
                    "1h30", ".s", ".", "s", "h1", "1..5s", "1.5.5s", "--5s", "+-5s", "1e3s", "1S",
                    "1Ms", "1\u00b5", "1\u03bc", "1d", "\xef\xbc\x91s",  // fullwidth digit one
                    std::string("1s\0", 3), "9223372036854775808ns", "-9223372036854775809ns",
                    "2562047h47m16.854775808s", "2562048h", "9223372036854775807ns1ns",
                    "99999999999999999999999999999999999999999ns", "-2562047h47m16.854775809s",
                    "1\xc2s",         // truncated UTF-8 in the unit
                    "1\xc2\xb5\xc2s"  // a micro sign with junk after it
                    ));

struct FormatRow {
  std::int64_t ns;
  std::string text;
};

class FormatDurationWrites : public testing::TestWithParam<FormatRow> {};

TEST_P(FormatDurationWrites, Text) {
  Duration d{GetParam().ns};
  EXPECT_EQ(env::FormatDuration(d), GetParam().text);

  char buf[env::kMaxDurationText];
  std::size_t n = env::FormatDuration(d, buf);
  // Must hold before the buffer is read, since a larger length would make the next line read past
  // its end. The text is taken by length, so no terminator is expected.
  ASSERT_LE(n, env::kMaxDurationText);
  EXPECT_EQ(std::string(buf, n), GetParam().text);

  // What is written reads back to the same value.
  auto back = env::ParseDuration(GetParam().text);
  ASSERT_TRUE(back.has_value()) << GetParam().text;
  EXPECT_EQ(back->count(), GetParam().ns);
}

// Below one second the unit is the largest that leaves a whole part, so 999'999 ns stays
// "999.999µs". From one second on, leading zero units are dropped but those after the first are
// kept: 7205 s becomes "2h0m5s". The kMin row matters because its magnitude does not fit in a
// signed 64-bit integer, so it cannot simply be negated first.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatDurationWrites,
    testing::Values(FormatRow{0, "0s"}, FormatRow{1, "1ns"}, FormatRow{999, "999ns"},
                    FormatRow{1000, "1\u00b5s"}, FormatRow{1500, "1.5\u00b5s"},
                    FormatRow{1001, "1.001\u00b5s"}, FormatRow{250'000, "250\u00b5s"},
                    FormatRow{999'999, "999.999\u00b5s"}, FormatRow{1'000'000, "1ms"},
                    FormatRow{1'000'001, "1.000001ms"}, FormatRow{300'000'000, "300ms"},
                    FormatRow{999'999'999, "999.999999ms"}, FormatRow{1'000'000'000, "1s"},
                    FormatRow{1'000'000'001, "1.000000001s"}, FormatRow{1'500'000'000, "1.5s"},
                    FormatRow{59'999'999'999, "59.999999999s"}, FormatRow{60'000'000'000, "1m0s"},
                    FormatRow{nanoseconds(90s).count(), "1m30s"},
                    FormatRow{nanoseconds(15min).count(), "15m0s"},
                    FormatRow{nanoseconds(1h).count(), "1h0m0s"},
                    FormatRow{nanoseconds(2h + 5s).count(), "2h0m5s"},
                    FormatRow{nanoseconds(-5min).count(), "-5m0s"}, FormatRow{-1, "-1ns"},
                    FormatRow{-1500, "-1.5\u00b5s"}, FormatRow{kMax, "2562047h47m16.854775807s"},
                    FormatRow{kMin, "-2562047h47m16.854775808s"}));

}  // namespace
