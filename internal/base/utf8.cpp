#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace base {

namespace {
// Length of the valid UTF-8 sequence at the start of s, or 0 if invalid or
// incomplete. Follows the Unicode rules: no overlong forms, no surrogates,
// nothing above U+10FFFF.
std::size_t validSeqLen(const unsigned char* s, std::size_t n) {
  unsigned char c = s[0];
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n < len) return 0;
  if (s[1] < lo || s[1] > hi) return 0;
  for (std::size_t i = 2; i < len; ++i)
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
  return len;
}

// Index of the first byte at or after i that is not ASCII (or n), eight
// bytes at a time.
inline std::size_t skipASCII(const unsigned char* s, std::size_t i, std::size_t n) {
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, s + i, 8);
    if (w & 0x8080808080808080ull) break;
    i += 8;
  }
  while (i < n && s[i] < 0x80) ++i;
  return i;
}
}  // namespace

void appendSanitizedUTF8(std::string& out, std::string_view sv) {
  auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  std::size_t n = sv.size(), i = 0;
  out.reserve(out.size() + n);
  while (i < n) {
    std::size_t start = i;
    i = skipASCII(s, i, n);
    out.append(sv.data() + start, i - start);
    if (i == n) break;
    std::size_t len = validSeqLen(s + i, n - i);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(sv.data() + i, len);
      i += len;
    }
  }
}

std::string sanitizeUTF8(std::string_view s) {
  std::string out;
  appendSanitizedUTF8(out, s);
  return out;
}

bool validUTF8(std::string_view sv) {
  auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  std::size_t n = sv.size(), i = 0;
  while (i < n) {
    i = skipASCII(s, i, n);
    if (i == n) break;
    std::size_t len = validSeqLen(s + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::size_t incompleteUTF8Tail(std::string_view sv) {
  auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  std::size_t n = sv.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    unsigned char c = s[n - back];
    if (c >= 0x80 && c <= 0xBF) continue;  // continuation byte: look further back
    std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (need <= back) return 0;  // complete (or ASCII): nothing to hold back
    // The tail must be a valid prefix; pad it with the smallest continuation
    // bytes that the lead allows and check the whole sequence.
    unsigned char probe[4];
    std::memcpy(probe, s + n - back, back);
    for (std::size_t i = back; i < need; ++i) probe[i] = 0x80;
    if (need >= 2 && back == 1) {
      if (c == 0xE0) probe[1] = 0xA0;
      if (c == 0xF0) probe[1] = 0x90;
    }
    return validSeqLen(probe, need) == need ? back : 0;
  }
  return 0;
}

std::size_t utf8PieceLength(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s.size();
  std::size_t n = max - incompleteUTF8Tail(s.substr(0, max));
  return n > 0 ? n : max;
}

UTF8Pieces::UTF8Pieces(std::size_t capacity) : buf_(capacity) {}

std::span<char> UTF8Pieces::Writable() {
  if (pending_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pieceEnd_, pending_);
    held_ = pending_;
    pending_ = 0;
  }
  return {buf_.data() + held_, buf_.size() - held_};
}

std::string_view UTF8Pieces::Commit(std::size_t n) {
  std::size_t total = held_ + n;
  std::size_t tail = incompleteUTF8Tail({buf_.data(), total});
  held_ = 0;
  pieceEnd_ = total - tail;
  pending_ = tail;
  return {buf_.data(), pieceEnd_};
}

std::string_view UTF8Pieces::Flush() {
  std::size_t n = pending_ > 0 ? pending_ : held_;
  const char* p = pending_ > 0 ? buf_.data() + pieceEnd_ : buf_.data();
  pending_ = held_ = 0;
  return {p, n};
}

}  // namespace base
