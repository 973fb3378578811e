#include "jsoncodec/writer.h"

#include <array>
#include <charconv>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/utf8.h"

namespace jsoncodec {

namespace {
constexpr char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[(v >> 12) & 15];
  out += kHex[(v >> 8) & 15];
  out += kHex[(v >> 4) & 15];
  out += kHex[v & 15];
}

// Bytes that need no escape and are plain ASCII, as a table: this test runs
// once per byte of every command and terminal output.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();
inline bool plain(unsigned char c) { return kPlain[c]; }

// Index of the first byte at or after i that is not plain (or n). Output of
// commands and files is mostly plain text, so whole runs are skipped sixteen
// bytes at a time: a signed compare below 0x20 catches control characters
// and every byte of 0x80 and above at once.
inline std::size_t skipPlain(const unsigned char* s, std::size_t i, std::size_t n) {
#ifdef __SSE2__
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'),
                backslash = _mm_set1_epi8('\\'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'),
                amp = _mm_set1_epi8('&');
  while (i + 16 <= n) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(x, space), _mm_cmpeq_epi8(x, quote)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, backslash), _mm_cmpeq_epi8(x, lt)),
                     _mm_or_si128(_mm_cmpeq_epi8(x, gt), _mm_cmpeq_epi8(x, amp))));
    int mask = _mm_movemask_epi8(special);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < n && plain(s[i])) ++i;
  return i;
}
}  // namespace

void appendQuoted(std::string& out, std::string_view sv) {
  auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  std::size_t n = sv.size(), i = 0;
  out.reserve(out.size() + n + 2);
  out += '"';
  while (i < n) {
    std::size_t start = i;
    i = skipPlain(s, i, n);
    out.append(sv.data() + start, i - start);
    if (i == n) break;
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: appendU(out, c);  // other control characters and <, >, &
      }
      ++i;
      continue;
    }
    // Non-ASCII: copy valid sequences, escape the two line separators, and
    // replace every invalid byte.
    std::size_t j = i;
    while (j < n && s[j] >= 0x80) ++j;
    std::string chunk;
    base::appendSanitizedUTF8(chunk, sv.substr(i, j - i));
    std::size_t k = 0;
    while (k < chunk.size()) {
      std::size_t p = chunk.find("\xE2\x80", k);
      if (p == std::string::npos || p + 2 >= chunk.size()) {
        out.append(chunk, k, std::string::npos);
        break;
      }
      unsigned char third = static_cast<unsigned char>(chunk[p + 2]);
      if (third == 0xA8 || third == 0xA9) {
        out.append(chunk, k, p - k);
        appendU(out, third == 0xA8 ? 0x2028 : 0x2029);
      } else {
        out.append(chunk, k, p + 3 - k);
      }
      k = p + 3;
    }
    i = j;
  }
  out += '"';
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  first_.push_back(true);
  return *this;
}
Writer& Writer::EndObject() {
  out_ += '}';
  first_.pop_back();
  return *this;
}
Writer& Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  first_.push_back(true);
  return *this;
}
Writer& Writer::EndArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}
Writer& Writer::Key(std::string_view k) {
  beforeValue();
  appendQuoted(out_, k);
  out_ += ':';
  afterKey_ = true;
  return *this;
}
Writer& Writer::String(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
  return *this;
}
Writer& Writer::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}
Writer& Writer::Int(std::int64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}
Writer& Writer::Uint(std::uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}
Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}
Writer& Writer::Raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}

std::string StringMap(const std::map<std::string, std::string>& m) {
  Writer w;
  w.BeginObject();
  for (const auto& [k, v] : m) w.Field(k, v);  // std::map orders keys by bytes
  w.EndObject();
  return w.Take();
}

}  // namespace jsoncodec
