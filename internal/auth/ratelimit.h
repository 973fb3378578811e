// The lockout limiter: counts failed PIN log-ins per device, locks a device
// after five failures in a row for a fixed window, and keeps its counters in
// a state file so that a restart neither forgets nor lifts a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "auth/errc.h"
#include "jsoncodec/timefmt.h"

namespace auth {

// One reading of the clock: the wall time, and a monotonic reading when the
// time was taken during this run. Ages between two readings that both carry
// a monotonic part are measured on it, so moving the wall clock does not
// change them; a time loaded from disk has only the wall part.
struct ClockReading {
  jsoncodec::Time wall{};
  std::optional<std::chrono::steady_clock::time_point> mono;
};
using Clock = std::function<ClockReading()>;
ClockReading SystemClock();

class RateLimiter {
 public:
  // Failures in a row that lock a device.
  static constexpr std::int64_t kMaxFailures = 5;
  // How long a lock lasts, from the fifth failure.
  static constexpr std::chrono::minutes kDefaultWindow{15};

  // An empty path keeps the counters in memory only.
  explicit RateLimiter(std::string path = {}, std::chrono::nanoseconds window = kDefaultWindow,
                       Clock now = SystemClock);

  // True while key has five or more failures and its window has not passed.
  // A lock found expired is removed and the file saved.
  bool IsLocked(const std::string& key);
  // Counts one failed PIN; the fifth sets the lock time, which later failures
  // never move. Saves the file (errors ignored: memory stays authoritative).
  void RecordFailure(const std::string& key);
  // Forgets key's failures and saves the file.
  void RecordSuccess(const std::string& key);

  enum class AttemptResult { Locked, Failed, Succeeded };
  // One PIN attempt for key as a single step: the lock check, verify() and
  // the count of its outcome. Attempts for one key run one at a time, so
  // however many arrive together at most five verifications fail before the
  // lock, every later one is refused as locked without calling verify, and a
  // success can never clear a lock that another attempt set meanwhile.
  // Blocks the caller while another attempt for the same key is in flight;
  // attempts for other keys, and the other operations, do not wait for it.
  // verify must not call back into this limiter.
  AttemptResult Attempt(const std::string& key, const std::function<bool()>& verify);

  // Writes a snapshot of every entry, replacing the file in one step.
  std::error_code Save();
  // Replaces the counters with the file's; a missing file is not an error,
  // and on any error the counters are left as they were.
  std::error_code Load();

 private:
  struct rateEntry {
    std::int64_t failures = 0;
    std::optional<ClockReading> lockedAt;  // empty: not locked (the zero time)
  };

  std::mutex mu;  // guards data
  std::chrono::nanoseconds window;
  Clock now;
  std::map<std::string, rateEntry> data;
  std::string path;
  std::mutex saveMu;  // serialises writes of the state file, so it always holds one whole snapshot

  // One per key with an attempt in flight or waiting; removed when the last
  // user leaves, so the map never outgrows the attempts under way.
  struct attemptSlot {
    std::mutex inFlightMu;  // held for one whole Attempt for this key: check, verify, count
    int users = 0;          // attempts holding or waiting for inFlightMu (under attemptSlotsMu)
  };
  std::mutex attemptSlotsMu;  // guards attemptSlots and every slot's users
  std::map<std::string, std::shared_ptr<attemptSlot>> attemptSlots;
};

}  // namespace auth
