#include "jsoncodec/timefmt.h"

#include <cstdio>
#include <ctime>

namespace jsoncodec {

using namespace std::chrono;

std::string FormatTime(Time t, long offsetSeconds) {
  Time local = t + seconds(offsetSeconds);
  auto day = floor<days>(local);
  year_month_day ymd{day};
  auto tod = local - day;
  auto h = duration_cast<hours>(tod);
  auto m = duration_cast<minutes>(tod - h);
  auto s = duration_cast<seconds>(tod - h - m);
  auto ns = (tod - h - m - s).count();
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()),
                        unsigned(ymd.month()), unsigned(ymd.day()), int(h.count()),
                        int(m.count()), int(s.count()));
  std::string out(buf, std::size_t(n));
  if (ns > 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (offsetSeconds == 0) {
    out += 'Z';
  } else {
    long off = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offsetSeconds < 0 ? '-' : '+', off / 3600,
                  (off / 60) % 60);
    out += buf;
  }
  return out;
}

std::string FormatTimeUTC(Time t) { return FormatTime(t, 0); }

std::string FormatTimeLocal(Time t) {
  std::time_t secs = system_clock::to_time_t(time_point_cast<system_clock::duration>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return FormatTime(t, tm.tm_gmtoff);
}

std::optional<ParsedTime> ParseTime(std::string_view s) {
  if (s == kZeroTimeText) return ParsedTime{{}, true};
  int Y, M, D, h, m, sec;
  if (s.size() < 20) return std::nullopt;
  std::string head(s.substr(0, 19));
  if (std::sscanf(head.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &Y, &M, &D, &h, &m, &sec) != 6)
    return std::nullopt;
  std::size_t i = 19;
  long long ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) ns = ns * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    for (int d = digits; d < 9; ++d) ns *= 10;
  }
  long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
    offset = 0;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh = (s[i + 1] - '0') * 10 + (s[i + 2] - '0');
    int om = (s[i + 4] - '0') * 10 + (s[i + 5] - '0');
    offset = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  year_month_day ymd{year(Y), month(unsigned(M)), day(unsigned(D))};
  if (!ymd.ok()) return std::nullopt;
  // Nanoseconds in 64 bits reach from 1678 to 2262; other years cannot be held.
  if (Y < 1678 || Y > 2261) return std::nullopt;
  Time t = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) + nanoseconds(ns) -
           seconds(offset);
  ParsedTime p;
  p.time = t;
  p.isZero = (Y == 1 && M == 1 && D == 1 && h == 0 && m == 0 && sec == 0 && ns == 0 &&
              offset == 0);
  return p;
}

}  // namespace jsoncodec
