/*
 * Checks how the env readers treat an unset, an empty, a malformed and a valid variable. The
 * fixture clears one variable before each test, so every test's first assertion sees the fallback,
 * and Set then changes it in the process environment. Whatever value was there earlier comes back
 * afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "internal/env/env.hpp"

namespace {

using namespace std::chrono_literals;

// Sets or clears one variable for a test and restores it afterwards.
class Setting : public testing::Test {
 protected:
  static constexpr const char* kKey = "ENV_SETTINGS_TEST_VALUE";

  void SetUp() override {
    // Copied into a string before the unset, since the pointer from getenv need not stay valid; an
    // empty old value still counts as set.
    if (const char* old = std::getenv(kKey)) saved_ = old;
    ::unsetenv(kKey);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv(kKey, saved_->c_str(), 1);
    } else {
      ::unsetenv(kKey);
    }
  }
  void Set(const std::string& value) { ::setenv(kKey, value.c_str(), 1); }

 private:
  std::optional<std::string> saved_;
};

TEST_F(Setting, StringPresenceNotEmptiness) {
  EXPECT_EQ(env::GetString(kKey, ":8080"), ":8080");
  Set("");
  EXPECT_EQ(env::GetString(kKey, ":8080"), "");
  Set(":9090");
  EXPECT_EQ(env::GetString(kKey, ":8080"), ":9090");
}

TEST_F(Setting, IntFallsBackUnlessWholeInteger) {
  EXPECT_EQ(env::GetInt(kKey, 30), 30);
  // The last text does not fit in 64 bits: a value out of range gives 30 and is not clamped.
  for (const char* bad : {"", "abc", " 40", "40 ", "4_0", "99999999999999999999"}) {
    Set(bad);
    EXPECT_EQ(env::GetInt(kKey, 30), 30) << bad;
  }
  Set("+40");
  EXPECT_EQ(env::GetInt(kKey, 30), 40);
  Set("-1");
  EXPECT_EQ(env::GetInt(kKey, 30), -1);
}

TEST_F(Setting, DurationFallsBackUnlessWholeDurationText) {
  const env::Duration fallback = 15min;
  EXPECT_EQ(env::GetDuration(kKey, fallback), fallback);
  for (const char* bad : {"", "15", "5 m", "1hh", "abc"}) {
    Set(bad);
    EXPECT_EQ(env::GetDuration(kKey, fallback), fallback) << bad;
  }
  struct {
    const char* text;
    env::Duration value;
  } good[] = {{"0", 0s}, {"-5m", -5min}, {"1h30m", 90min}, {"1.5h", 90min}, {"300ms", 300ms}};
  for (const auto& row : good) {
    Set(row.text);
    EXPECT_EQ(env::GetDuration(kKey, fallback), row.value) << row.text;
  }
}

}  // namespace
