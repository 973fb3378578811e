#include "client/seam.h"

namespace client {

std::size_t ReplayedPieces(std::string_view history, const std::vector<std::string>& pieces) {
  std::string joined;
  std::size_t best = 0;
  for (std::size_t k = 1; k <= pieces.size(); ++k) {
    joined += pieces[k - 1];
    if (joined.size() > history.size()) break;
    if (history.ends_with(joined)) best = k;
  }
  return best;
}

std::string_view MissedOutput(std::string_view history, std::string_view shownTail) {
  // The last 1 KiB shown is distinctive enough to find our place, and short
  // enough to be found after a history that was cut to its tail.
  constexpr std::size_t kNeedle = 1024;
  if (shownTail.empty()) return history;
  std::string_view needle =
      shownTail.substr(shownTail.size() - std::min(shownTail.size(), kNeedle));
  auto pos = history.rfind(needle);
  if (pos == std::string_view::npos) return history;
  return history.substr(pos + needle.size());
}

std::vector<std::string> Seam::Live(std::string piece, Clock::time_point now) {
  if (!haveHistory_) {
    held_.push_back(std::move(piece));
    return {};
  }
  std::vector<std::string> out;
  if (checkNext_) {
    checkNext_ = false;
    bool inTime = now - historyAt_ <= kInFlightWindow && !piece.empty();
    // Either the history ends with it (nothing was held), or it is the
    // remainder that followed every held piece in the history.
    bool replayed = inTime && (held_.empty() ? std::string_view(history_).ends_with(piece)
                                             : piece == expected_);
    if (replayed) {
      held_.clear();
      piece.clear();
    }
    for (auto& h : held_) out.push_back(std::move(h));
    held_.clear();
    history_.clear();
    expected_.clear();
    if (replayed) return out;
  }
  out.push_back(std::move(piece));
  return out;
}

std::vector<std::string> Seam::History(std::string history, std::string_view shownTail,
                                       Clock::time_point now) {
  haveHistory_ = true;
  historyAt_ = now;
  std::vector<std::string> out;
  out.emplace_back(MissedOutput(history, shownTail));
  std::size_t k = ReplayedPieces(history, held_);
  if (held_.empty() && !inOrder_) {
    checkNext_ = true;  // the next piece may be the one in flight
    history_ = std::move(history);
    return out;
  }
  if (k < held_.size() && !inOrder_) {
    // Every held piece followed by a short remainder at the history's end
    // means that remainder is in flight; then none of the held is new.
    std::string joined;
    for (const auto& h : held_) joined += h;
    constexpr std::size_t kMaxPiece = 3 * 4096;  // a 4 KiB read, its invalid bytes widened
    if (history.size() > joined.size()) {
      std::size_t restLen = 0;
      auto pos = std::string_view(history).rfind(joined);
      if (pos != std::string_view::npos) restLen = history.size() - pos - joined.size();
      if (restLen > 0 && restLen <= kMaxPiece) {
        checkNext_ = true;
        expected_ = history.substr(history.size() - restLen);
        std::vector<std::string> rest(
            std::make_move_iterator(held_.begin() + static_cast<std::ptrdiff_t>(k)),
            std::make_move_iterator(held_.end()));
        held_ = std::move(rest);  // shown only if the next piece is not the remainder
        return out;
      }
    }
  }
  for (std::size_t i = k; i < held_.size(); ++i) out.push_back(std::move(held_[i]));
  held_.clear();
  return out;
}

std::vector<std::string> Seam::Flush(Clock::time_point now) {
  if (!checkNext_ || now - historyAt_ <= kInFlightWindow) return {};
  checkNext_ = false;
  history_.clear();
  expected_.clear();
  std::vector<std::string> out = std::move(held_);
  held_.clear();
  return out;
}

Seam::Clock::time_point Seam::Deadline() const {
  if (!checkNext_) return Clock::time_point::max();
  return historyAt_ + kInFlightWindow + std::chrono::milliseconds(1);
}

void Tail::Add(std::string_view s) {
  text_.append(s);
  if (text_.size() > 2 * keep_) text_.erase(0, text_.size() - keep_);
}

}  // namespace client
