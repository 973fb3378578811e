#include "auth/ratelimit.h"

#include <vector>

#include "base/fsutil.h"
#include "base/utf8.h"
#include "jsoncodec/reader.h"
#include "jsoncodec/writer.h"

namespace auth {

namespace {

// Stored lock times outside the range of the clock's nanosecond counter
// (about 1678 to 2261) cannot be real lock times and would overflow.
bool yearInRange(std::string_view text) {
  if (text.size() < 4) return false;
  int y = 0;
  for (char c : text.substr(0, 4)) {
    if (c < '0' || c > '9') return false;
    y = y * 10 + (c - '0');
  }
  return y >= 1678 && y <= 2261;
}

}  // namespace

ClockReading SystemClock() {
  return {jsoncodec::Time(std::chrono::system_clock::now()), std::chrono::steady_clock::now()};
}

RateLimiter::RateLimiter(std::string path_, std::chrono::nanoseconds window_, Clock now_)
    : window(window_), now(now_ ? std::move(now_) : Clock(SystemClock)), path(std::move(path_)) {}

bool RateLimiter::IsLocked(const std::string& key) {
  {
    std::scoped_lock lock(mu);
    auto it = data.find(key);
    if (it == data.end() || it->second.failures < kMaxFailures) return false;
    if (!it->second.lockedAt) return true;
    const ClockReading t = now();
    const ClockReading& at = *it->second.lockedAt;
    // Compared as "lock time + window still ahead" on the monotonic clock when
    // both readings come from this run, otherwise on the wall clock.
    bool active = (t.mono && at.mono) ? *t.mono - *at.mono < window : at.wall > t.wall - window;
    if (active) return true;
    data.erase(it);
  }
  Save();
  return false;
}

void RateLimiter::RecordFailure(const std::string& key) {
  {
    std::scoped_lock lock(mu);
    rateEntry& e = data[key];
    ++e.failures;
    if (e.failures >= kMaxFailures && !e.lockedAt) e.lockedAt = now();
  }
  Save();
}

void RateLimiter::RecordSuccess(const std::string& key) {
  {
    std::scoped_lock lock(mu);
    data.erase(key);
  }
  Save();
}

RateLimiter::AttemptResult RateLimiter::Attempt(const std::string& key,
                                                const std::function<bool()>& verify) {
  std::shared_ptr<attemptSlot> slot;
  {
    std::scoped_lock lock(attemptSlotsMu);
    auto& s = attemptSlots[key];
    if (!s) s = std::make_shared<attemptSlot>();
    ++s->users;
    slot = s;
  }
  // Gives the slot back on every way out, verify throwing included.
  struct leave {
    RateLimiter& rl;
    const std::string& key;
    ~leave() {
      std::scoped_lock lock(rl.attemptSlotsMu);
      auto it = rl.attemptSlots.find(key);
      if (it != rl.attemptSlots.end() && --it->second->users == 0) rl.attemptSlots.erase(it);
    }
  } release{*this, key};

  std::scoped_lock inFlight(slot->inFlightMu);
  if (IsLocked(key)) return AttemptResult::Locked;
  if (!verify()) {
    RecordFailure(key);
    return AttemptResult::Failed;
  }
  RecordSuccess(key);
  return AttemptResult::Succeeded;
}

std::error_code RateLimiter::Save() {
  if (path.empty()) return {};
  // The snapshot is taken under saveMu so that the last save to finish
  // writes the newest state.
  std::scoped_lock fileLock(saveMu);
  std::vector<std::pair<std::string, rateEntry>> snapshot;
  {
    std::scoped_lock lock(mu);
    snapshot.assign(data.begin(), data.end());
  }
  jsoncodec::Writer w;
  w.BeginObject();
  for (const auto& [key, e] : snapshot) {  // std::map order: ascending bytes
    w.Key(key).BeginObject().Field("failures", e.failures);
    w.Field("locked_at", e.lockedAt ? jsoncodec::FormatTimeLocal(e.lockedAt->wall)
                                    : std::string(jsoncodec::kZeroTimeText));
    w.EndObject();
  }
  w.EndObject();
  return base::writeStateFile(path, w.str());
}

std::error_code RateLimiter::Load() {
  if (path.empty()) return {};
  auto text = base::readFile(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return {};
    return text.error();
  }
  auto doc = jsoncodec::Parse(*text);
  if (!doc) return make_error_code(Errc::BadLockoutFile);
  std::map<std::string, rateEntry> loaded;
  if (!doc->is_null()) {
    if (!doc->is_object()) return make_error_code(Errc::BadLockoutFile);
    for (const auto& kv : doc->get_object()) {
      std::int64_t failures = 0;
      std::string lockedAt;
      jsoncodec::Fields f;
      f.Add("failures", failures).Add("locked_at", lockedAt);
      if (!f.Decode(kv.value())) return make_error_code(Errc::BadLockoutFile);
      rateEntry e{failures, std::nullopt};
      if (!lockedAt.empty() && lockedAt != jsoncodec::kZeroTimeText) {
        if (!yearInRange(lockedAt)) return make_error_code(Errc::BadLockoutFile);
        auto t = jsoncodec::ParseTime(lockedAt);
        if (!t) return make_error_code(Errc::BadLockoutFile);
        e.lockedAt = ClockReading{t->time, std::nullopt};
      }
      loaded[base::sanitizeUTF8(std::string_view(kv.key().data(), kv.key().size()))] = e;
    }
  }
  std::scoped_lock lock(mu);
  data = std::move(loaded);
  return {};
}

}  // namespace auth
