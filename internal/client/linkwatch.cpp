#include "client/linkwatch.h"

#include <algorithm>
#include <cstdlib>

namespace client {

using std::chrono::milliseconds;

milliseconds EnvMillis(const char* name, milliseconds def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end || n <= 0) return def;
  return milliseconds(n);
}

std::chrono::milliseconds RetryDelay(unsigned failed, milliseconds cap, double random01) {
  milliseconds base{250};
  for (unsigned i = 0; i < failed && base < cap; ++i) base *= 2;
  base = std::min(base, cap);
  random01 = std::clamp(random01, 0.0, 1.0);
  return milliseconds(
      static_cast<long long>(static_cast<double>(base.count()) * (1.0 - random01 / 2)));
}

void Watchdog::Heard(Clock::time_point now) {
  heard_ = now;
  nextPing_ = now + pingEvery_;
  warned_ = false;
}

bool Watchdog::PingDue(Clock::time_point now) {
  if (now < nextPing_) return false;
  nextPing_ = now + pingEvery_;
  return true;
}

bool Watchdog::WarnDue(Clock::time_point now) {
  if (warned_ || now - heard_ < warnAfter_) return false;
  warned_ = true;
  return true;
}

Watchdog::Clock::time_point Watchdog::Next() const {
  return warned_ ? nextPing_ : std::min(nextPing_, heard_ + warnAfter_);
}

}  // namespace client
