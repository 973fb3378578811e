// Joining a terminal's recorded output with its live output without
// repeating or losing a piece. The agent records each piece before it sends
// it, so live pieces that arrived before the history reply (and at most one
// piece already recorded but still on its way when the history was read)
// may already be at the end of the history.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace client {

// How many of the leading pieces the history already ends with: the largest
// k such that pieces[0..k) joined is a suffix of history.
std::size_t ReplayedPieces(std::string_view history, const std::vector<std::string>& pieces);

// The part of history that follows what was shown already, found by the
// last occurrence of the shown output's tail; all of history when the tail
// is not in it (nothing shown yet, or the history was deleted or cut).
std::string_view MissedOutput(std::string_view history, std::string_view shownTail);

// The seam of one (re)attach: live pieces are held until the history reply;
// then the replayed ones are dropped. From an agent that does not put the
// reply in order with the terminal's pieces, one piece may have been
// recorded just before the history was read and sent just behind the
// reply: then the history ends with every held piece followed by that one,
// and the held pieces wait (briefly) for the next piece to tell which case
// it is. With an agent that does (inOrder), every piece after the reply is
// new, whatever it holds.
class Seam {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Seam(bool inOrder = false) : inOrder_(inOrder) {}
  // That piece travels right behind the history reply; a piece that comes
  // later than this is new output even when it repeats the history's end.
  static constexpr std::chrono::milliseconds kInFlightWindow{250};

  // A live piece; returns the pieces that may be shown now, in order.
  std::vector<std::string> Live(std::string piece, Clock::time_point now = Clock::now());
  // The history reply; returns what to show: the missed part of the
  // history (always the first piece, empty when nothing was missed: it is
  // the one replayed), then the held pieces that it does not already end
  // with.
  std::vector<std::string> History(std::string history, std::string_view shownTail,
                                   Clock::time_point now = Clock::now());
  // Held pieces whose wait is over, once now is past Deadline().
  std::vector<std::string> Flush(Clock::time_point now = Clock::now());
  // When Flush has something to release; max() when nothing waits.
  Clock::time_point Deadline() const;
  bool waiting() const { return !haveHistory_; }

 private:
  bool inOrder_ = false;
  Clock::time_point historyAt_{};
  bool haveHistory_ = false;
  bool checkNext_ = false;  // the next piece may still be a replayed one
  std::string history_;     // while checkNext_: the history
  std::string expected_;    // the in-flight piece the history ends with, if known
  std::vector<std::string> held_;
};

// Keeps the last bytes shown, for MissedOutput after a reconnect.
class Tail {
 public:
  explicit Tail(std::size_t keep = 64 * 1024) : keep_(keep) {}
  void Add(std::string_view s);
  std::string_view text() const { return text_; }

 private:
  std::size_t keep_;
  std::string text_;
};

}  // namespace client
