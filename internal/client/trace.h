// What the client tells of its own doing when asked to (quillstar -v):
// where it connects, the channel and its cipher, the login, a connection
// lost and found again, and how long each took. The library says the
// lines; whoever made the Trace decides where they go.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace client {

// The steps a user follows: address, channel, login, reconnects, times.
inline constexpr int kTraceSteps = 1;
// Also every request and its reply.
inline constexpr int kTraceRequests = 2;

class Trace {
 public:
  using Sink = std::function<void(std::string_view line)>;
  Trace() = default;  // tells nothing
  Trace(int level, Sink sink) : level_(level), sink_(std::move(sink)) {}

  // Lines of this level are told: a line that costs something to build is
  // built only then.
  bool On(int level) const { return sink_ && level <= level_; }
  void Tell(int level, std::string_view line) const {
    if (On(level)) sink_(line);
  }

 private:
  int level_ = 0;
  Sink sink_;
};

// " in N ms" since start, for the lines that say how long a step took.
inline std::string TookSince(std::chrono::steady_clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start);
  return " in " + std::to_string(ms.count()) + " ms";
}

}  // namespace client
