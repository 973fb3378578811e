// How the client watches its link to the agent and comes back after
// losing it.
#pragma once

#include <chrono>

namespace client {

// A duration in milliseconds from the environment variable name, for tests
// that shorten the client's timing; def when unset or not a positive number.
std::chrono::milliseconds EnvMillis(const char* name, std::chrono::milliseconds def);

// The wait before the reconnect attempt that follows `failed` failed ones:
// doubling from 250 ms up to cap, less a random part of up to half (random01
// in [0, 1)), so that clients that lost one link together do not come back
// in step. Never more than cap.
std::chrono::milliseconds RetryDelay(unsigned failed, std::chrono::milliseconds cap,
                                     double random01);

// A link on which the agent may rightly stay silent (a command that prints
// nothing): after pingEvery without a frame the client asks for a sign of
// life, and after warnAfter without one the user hears once that the
// client is still waiting.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;
  Watchdog(std::chrono::milliseconds pingEvery, std::chrono::milliseconds warnAfter,
           Clock::time_point now)
      : pingEvery_(pingEvery), warnAfter_(warnAfter), heard_(now), nextPing_(now + pingEvery) {}
  // A frame came.
  void Heard(Clock::time_point now);
  // True when a PING is due; the next is due pingEvery later.
  bool PingDue(Clock::time_point now);
  // True once per silence, when it has lasted warnAfter.
  bool WarnDue(Clock::time_point now);
  // When PingDue or WarnDue next turns true.
  Clock::time_point Next() const;

 private:
  std::chrono::milliseconds pingEvery_, warnAfter_;
  Clock::time_point heard_, nextPing_;
  bool warned_ = false;
};

}  // namespace client
