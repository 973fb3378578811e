// RFC 3339 times as the agent writes them: up to nine fractional digits with
// trailing zeros dropped (no point when the fraction is zero), "Z" for UTC.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace jsoncodec {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

std::string FormatTimeUTC(Time t);
// In the machine's local zone, with its offset (or "Z" when the offset is 0).
std::string FormatTimeLocal(Time t);
std::string FormatTime(Time t, long offsetSeconds);
// The text of the zero time of the wire format: "0001-01-01T00:00:00Z".
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// Parses an RFC 3339 time (fraction optional, "Z" or an offset). The zero
// time text yields a time with isZero set.
struct ParsedTime {
  Time time{};
  bool isZero = false;
};
std::optional<ParsedTime> ParseTime(std::string_view s);

}  // namespace jsoncodec
