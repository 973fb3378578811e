#include <charconv>
#include <limits>
#include <optional>

#include "base/strings.h"
#include "base/fsutil.h"
#include "files/files.h"

namespace files {

namespace {

using base::trimSpace;

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    i = s.find_first_not_of(kSpace, i);
    if (i == std::string_view::npos) break;
    std::size_t j = s.find_first_of(kSpace, i);
    if (j == std::string_view::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// A decimal integer with an optional sign, nothing else around it.
bool parseInt(std::string_view s, std::int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  std::uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  constexpr auto maxPos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (mag > maxPos + (neg ? 1 : 0)) return false;
  if (neg) {
    out = mag == maxPos + 1 ? std::numeric_limits<std::int64_t>::min()
                            : -static_cast<std::int64_t>(mag);
  } else {
    out = static_cast<std::int64_t>(mag);
  }
  return true;
}

std::unexpected<std::error_code> parseFailed() {
  return std::unexpected(make_error_code(Errc::DiffParseFailed));
}

}  // namespace

std::expected<HunkRange, std::error_code> parseHunkRange(std::string_view field, char prefix) {
  if (field.size() < 2 || field.front() != prefix) return parseFailed();
  field.remove_prefix(1);
  HunkRange r;
  r.count = 1;  // "-5" covers one line
  auto comma = field.find(',');
  if (!parseInt(field.substr(0, comma), r.start)) return parseFailed();
  if (comma != std::string_view::npos && !parseInt(field.substr(comma + 1), r.count))
    return parseFailed();
  return r;
}

std::expected<Hunk, std::error_code> parseHunkHeader(std::string_view line) {
  auto f = fields(line);
  if (f.size() < 3) return parseFailed();
  auto oldRange = parseHunkRange(f[1], '-');
  auto newRange = parseHunkRange(f[2], '+');
  if (!oldRange || !newRange) return parseFailed();
  Hunk h;
  h.OldStart = oldRange->start;
  h.OldLines = oldRange->count;
  h.NewStart = newRange->start;
  h.NewLines = newRange->count;
  // The function context follows the closing "@@"; a context that itself
  // holds "@@" is cut at its last one.
  if (auto at = line.rfind("@@"); at != std::string_view::npos)
    h.Section = std::string(trimSpace(line.substr(at + 2)));
  return h;
}

std::string cleanDiffFile(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (s.starts_with("a/")) s.remove_prefix(2);
  if (s.starts_with("b/")) s.remove_prefix(2);
  if (s == "/dev/null") return std::string(s);
  return base::cleanPath(s);
}

std::expected<FileDiff, std::error_code> ParseGitDiff(std::string_view filePath,
                                                      std::string_view text) {
  FileDiff d;
  d.File = base::cleanPath(filePath);
  std::optional<Hunk> cur;
  std::int64_t oldNo = 0, newNo = 0;

  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    // The line and its line feed must fit the limit, whether or not the
    // feed is actually there.
    if (end - pos + 1 > kMaxDiffLine) return parseFailed();
    std::string_view line = text.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);

    if (line.starts_with("@@ ")) {
      auto h = parseHunkHeader(line);
      if (!h) return std::unexpected(h.error());
      if (cur) d.Hunks.push_back(std::move(*cur));
      cur = std::move(*h);
      oldNo = cur->OldStart;
      newNo = cur->NewStart;
      continue;
    }
    if (!cur) {
      if (line.starts_with("--- ")) d.OldFile = cleanDiffFile(line.substr(4));
      else if (line.starts_with("+++ ")) d.NewFile = cleanDiffFile(line.substr(4));
      continue;  // git's own header lines ("diff --git", "index ...")
    }
    if (line.empty() || line.front() == '\\') continue;  // "\ No newline at end of file"
    // A line past the largest line number is not git's output, and counting
    // on would overflow.
    constexpr std::int64_t kLastLineNo = std::numeric_limits<std::int64_t>::max();
    const char kind = line.front();
    if ((kind == ' ' || kind == '-') && oldNo == kLastLineNo) return parseFailed();
    if ((kind == ' ' || kind == '+') && newNo == kLastLineNo) return parseFailed();
    DiffLine l;
    switch (line.front()) {
      case ' ':
        l.Type = "context";
        l.LineNo = newNo;
        l.OldLine = oldNo++;
        l.NewLine = newNo++;
        break;
      case '+':
        l.Type = "add";
        l.LineNo = l.NewLine = newNo++;
        break;
      case '-':
        l.Type = "remove";
        l.LineNo = l.OldLine = oldNo++;
        break;
      default: continue;
    }
    l.Content = std::string(line.substr(1));
    cur->Lines.push_back(std::move(l));
  }
  if (cur) d.Hunks.push_back(std::move(*cur));
  return d;
}

}  // namespace files
