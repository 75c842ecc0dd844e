/*
 * Converts between the database's text form of a timestamp and RFC 3339. Parsing splits the text
 * into a UTC instant and the offset it carried; formatting adds the offset back, so the local time
 * that was given is shown again.
 */
#include "internal/storage/timestamp.hpp"

#include <cstdio>

#include "internal/text/char_set.hpp"
#include "internal/text/decimal.hpp"

namespace storage {

namespace {

using namespace std::chrono;

bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  auto value = text::ParseDecimal<unsigned>(s.substr(pos, n));
  if (!value) return false;
  out = static_cast<int>(*value);
  return true;
}

}  // namespace

std::optional<Timestamp> ParseTimestamptz(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The length is tested before the separators are indexed: the fixed part ends at s[18], so 19
  // characters cover it.
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != ' ' && s[10] != 'T') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  long long micros = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int scale = 100000, count = 0;
    while (pos < s.size() && text::IsDigit(s[pos])) {
      // ".5" gives 5 * 100000 = 500000 microseconds; digits past the sixth are read but dropped,
      // not rounded.
      if (count < 6) micros += (s[pos] - '0') * scale;
      scale /= 10;
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
  }
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
  int sign = s[pos] == '-' ? -1 : 1;
  int oh = 0, om = 0, os = 0;
  if (!Digits(s, pos + 1, 2, oh)) return std::nullopt;
  pos += 3;
  if (pos < s.size()) {
    if (s[pos] != ':' || !Digits(s, pos + 1, 2, om)) return std::nullopt;
    pos += 3;
  }
  if (pos < s.size()) {
    if (s[pos] != ':' || !Digits(s, pos + 1, 2, os)) return std::nullopt;
    pos += 3;
  }
  if (pos != s.size()) return std::nullopt;

  year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Second 60, a leap second, passes and rolls over into the next minute; hour 24 is refused.
  if (!date.ok() || y < 1 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  Timestamp t;
  t.offset = seconds(sign * (oh * 3600 + om * 60 + os));
  auto local = sys_days(date) + hours(h) + minutes(mi) + seconds(sec) + microseconds(micros);
  // Local time minus offset is UTC: 15:04:05+01 becomes 14:04:05.
  t.instant = local - t.offset;
  return t;
}

std::string FormatRFC3339(const Timestamp& t) {
  // With an offset of +00:09:21, local time 00:09:21 prints as 00:09:00+00:09, the same instant.
  auto offset = duration_cast<minutes>(t.offset);  // toward zero
  auto local = t.instant + offset;
  // floor, unlike a truncating cast, keeps the time of day non-negative for instants before 1970.
  auto day = floor<days>(local);
  year_month_day date{day};
  hh_mm_ss<microseconds> time{local - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d",
                        static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                        static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                        static_cast<int>(time.minutes().count()),
                        static_cast<int>(time.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  // A nonzero count has a digit that stops the trimming before the dot: 120000 gives ".12".
  if (auto us = time.subseconds().count(); us != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(us));
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  long long m = offset.count();
  char sign = m < 0 ? '-' : '+';
  // The sign is taken first, since / and % on -330 would both give negative results; 330 gives
  // 05:30.
  if (m < 0) m = -m;
  std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, m / 60, m % 60);
  return out + buf;
}

}  // namespace storage
