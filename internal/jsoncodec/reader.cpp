#include "jsoncodec/reader.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/serialize.hpp>

#include "base/fsutil.h"
#include "base/utf8.h"

namespace jsoncodec {

namespace {
boost::json::parse_options readOptions() {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = 1000;
  return opt;
}
std::unexpected<std::error_code> notJSON() {
  return std::unexpected(std::make_error_code(std::errc::invalid_argument));
}
}  // namespace

std::expected<Value, std::error_code> Parse(std::string_view text) {
  boost::system::error_code ec;
  Value v =
      boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, {}, readOptions());
  if (ec) return notJSON();
  return v;
}

namespace {

// Deeper than Boost.JSON's own limit (max_depth above): such a document fails
// there anyway, and the scan's record of open containers stays small.
constexpr std::size_t kMaxTrackedDepth = 1024;

// The first byte at or after i that ends a run of plain string bytes: a
// quote, a backslash or a control character (or n). Bytes of 0x80 and above
// are plain: they are kept as they are.
std::size_t skipStringRun(const char* s, std::size_t i, std::size_t n) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                control = _mm_set1_epi8(0x1f);
  while (i + 16 <= n) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // x <= 0x1f as unsigned bytes: the smaller of x and 0x1f is x
    __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(x, control), x));
    int mask = _mm_movemask_epi8(special);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++i;
  }
  return i;
}

// The first quote or backslash in [i, n), or n.
std::size_t findQuoteOrBackslash(const char* s, std::size_t i, std::size_t n) {
  const void* q = std::memchr(s + i, '"', n - i);
  std::size_t end = q ? std::size_t(static_cast<const char*>(q) - s) : n;
  const void* b = std::memchr(s + i, '\\', end - i);
  return b ? std::size_t(static_cast<const char*>(b) - s) : end;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUTF8(boost::json::string& out, unsigned cp) {
  char b[4];
  std::size_t n;
  if (cp < 0x80) {
    b[0] = char(cp);
    n = 1;
  } else if (cp < 0x800) {
    b[0] = char(0xC0 | (cp >> 6));
    b[1] = char(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    b[0] = char(0xE0 | (cp >> 12));
    b[1] = char(0x80 | ((cp >> 6) & 0x3F));
    b[2] = char(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    b[0] = char(0xF0 | (cp >> 18));
    b[1] = char(0x80 | ((cp >> 12) & 0x3F));
    b[2] = char(0x80 | ((cp >> 6) & 0x3F));
    b[3] = char(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(boost::json::string_view(b, n));
}

}  // namespace

StreamParser::StreamParser(std::size_t longString)
    : p_({}, readOptions()), longString_(longString) {}

void StreamParser::feedBoost(std::string_view s) {
  if (failed_ || s.empty()) return;
  boost::system::error_code ec;
  p_.write(s.data(), s.size(), ec);
  failed_ = bool(ec);
}

// Invariants while the scan runs over a piece: Boost has every byte before
// `from` (and, for a string value still short, everything before it, its
// bytes from earlier pieces being in held_); the bytes from `from` to `pos`
// have been scanned and are still to be given to Boost.
void StreamParser::Feed(std::string_view piece) {
  if (failed_ || piece.empty()) return;
  const char* s = piece.data();
  const std::size_t n = piece.size();
  std::size_t pos = 0, from = 0;
  while (pos < n && !failed_) {
    if (lex_ == lex::outside) {
      for (; pos < n; ++pos) {
        char c = s[pos];
        if (c == '"') break;
        switch (c) {
          case '{':
          case '[':
            if (containers_.size() >= kMaxTrackedDepth) {
              failed_ = true;
              return;
            }
            containers_.push_back(c);
            expectKey_ = c == '{';
            break;
          case '}':
          case ']':
            if (!containers_.empty()) containers_.pop_back();
            expectKey_ = false;
            break;
          case ',':
            expectKey_ = !containers_.empty() && containers_.back() == '{';
            break;
          case ':':
            expectKey_ = false;
            break;
          default:
            break;  // white space, numbers and literals are Boost's to check
        }
      }
      if (pos == n) break;
      passIsKey_ = expectKey_;
      expectKey_ = false;
      passEscaped_ = false;
      if (!passIsKey_) {  // a value that may turn out long: Boost gets what came before it
        feedBoost(piece.substr(from, pos - from));
        from = pos;
      }
      lex_ = lex::passString;
      ++pos;  // the opening quote
    } else if (lex_ == lex::passString) {
      if (passEscaped_) {  // the byte after a backslash, whatever it is
        passEscaped_ = false;
        ++pos;
        continue;
      }
      std::size_t limit = n;
      if (!passIsKey_) {
        std::size_t len = held_.size() + (pos - from);
        if (len >= longString_) {
          std::string raw = std::move(held_);
          held_.clear();
          raw.append(s + from, pos - from);
          beginLong(raw);
          continue;
        }
        limit = std::min(n, pos + (longString_ - len));
      }
      std::size_t k = findQuoteOrBackslash(s, pos, limit);
      pos = k;
      if (k == limit) continue;
      ++pos;
      if (s[k] == '\\') {
        passEscaped_ = true;
      } else {  // the closing quote
        lex_ = lex::outside;
        if (!held_.empty()) {
          feedBoost(held_);
          held_.clear();
        }
      }
    } else {
      if (unescapeInto(s, n, pos)) {
        endLong();
        from = pos;
      }
    }
  }
  if (failed_) return;
  if (lex_ == lex::passString && !passIsKey_) {
    held_.append(s + from, n - from);
  } else if (lex_ != lex::longString) {
    feedBoost(piece.substr(from, n - from));
  }
}

// raw: the string so far, from its opening quote, without its closing quote;
// it may end inside an escape, which the next piece finishes.
void StreamParser::beginLong(std::string_view raw) {
  lex_ = lex::longString;
  long_ = boost::json::string();
  long_.reserve(raw.size() * 2);
  esc_ = esc::none;
  std::size_t pos = 1;
  unescapeInto(raw.data(), raw.size(), pos);  // cannot reach a closing quote
}

void StreamParser::endLong() {
  if (token_.empty()) token_ = base::randomHex(16) + ":";
  std::string placeholder = "\"" + token_ + std::to_string(longs_.size()) + "\"";
  longs_.push_back(std::move(long_));
  long_ = boost::json::string();
  lex_ = lex::outside;
  feedBoost(placeholder);
}

// Unescapes s[pos, n) into long_; true when it has read the closing quote
// (pos is after it), false at the end of the input or on an error (failed_).
bool StreamParser::unescapeInto(const char* s, std::size_t n, std::size_t& pos) {
  while (pos < n) {
    if (esc_ != esc::none) {
      if (!escapeByte(s[pos++])) {
        failed_ = true;
        return false;
      }
      continue;
    }
    std::size_t k = skipStringRun(s, pos, n);
    if (k > pos) long_.append(boost::json::string_view(s + pos, k - pos));
    pos = k;
    if (pos == n) return false;
    char c = s[pos++];
    if (c == '"') return true;
    if (c != '\\') {  // a raw control character
      failed_ = true;
      return false;
    }
    esc_ = esc::start;
  }
  return false;
}

// One byte of an escape; false when the escape is not valid JSON.
bool StreamParser::escapeByte(char c) {
  switch (esc_) {
    case esc::none:
      return false;
    case esc::start: {
      char out;
      switch (c) {
        case '"':
          out = '"';
          break;
        case '\\':
          out = '\\';
          break;
        case '/':
          out = '/';
          break;
        case 'b':
          out = '\b';
          break;
        case 'f':
          out = '\f';
          break;
        case 'n':
          out = '\n';
          break;
        case 'r':
          out = '\r';
          break;
        case 't':
          out = '\t';
          break;
        case 'u':
          esc_ = esc::hex;
          hexDigits_ = unit_ = 0;
          return true;
        default:
          return false;
      }
      long_.push_back(out);
      esc_ = esc::none;
      return true;
    }
    case esc::hex:
    case esc::lowHex: {
      int d = hexValue(c);
      if (d < 0) return false;
      unit_ = unit_ * 16 + unsigned(d);
      if (++hexDigits_ < 4) return true;
      if (esc_ == esc::lowHex) {
        if (unit_ < 0xDC00 || unit_ > 0xDFFF) return false;  // not the low half of a pair
        appendUTF8(long_, ((high_ - 0xD800) << 10) + (unit_ - 0xDC00) + 0x10000);
        esc_ = esc::none;
      } else if (unit_ >= 0xD800 && unit_ <= 0xDBFF) {
        high_ = unit_;  // the high half: its low half must follow
        esc_ = esc::lowBackslash;
      } else if (unit_ >= 0xDC00 && unit_ <= 0xDFFF) {
        return false;  // a low half alone
      } else {
        appendUTF8(long_, unit_);
        esc_ = esc::none;
      }
      return true;
    }
    case esc::lowBackslash:
      esc_ = esc::lowU;
      return c == '\\';
    case esc::lowU:
      esc_ = esc::lowHex;
      hexDigits_ = unit_ = 0;
      return c == 'u';
  }
  return false;
}

// Puts each long string where its placeholder stands. Only string values can
// be placeholders; a placeholder dropped with a duplicate key is not looked for.
void StreamParser::restore(Value& v) {
  if (v.is_string()) {
    const auto& str = v.get_string();
    std::string_view sv(str.data(), str.size());
    if (!sv.starts_with(token_)) return;
    std::size_t i = 0;
    auto digits = sv.substr(token_.size());
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
    if (ec != std::errc() || end != digits.data() + digits.size() || i >= longs_.size()) return;
    v.emplace_string() = std::move(longs_[i]);  // same storage: the buffer moves, not its bytes
  } else if (v.is_array()) {
    for (Value& e : v.get_array()) restore(e);
  } else if (v.is_object()) {
    for (auto& kv : v.get_object()) restore(kv.value());
  }
}

std::expected<Value, std::error_code> StreamParser::Finish() {
  if (failed_ || lex_ != lex::outside) return notJSON();
  boost::system::error_code ec;
  p_.finish(ec);
  if (ec) return notJSON();
  Value doc = p_.release();
  if (!longs_.empty()) restore(doc);
  return doc;
}

std::string StringOf(const boost::json::string& s) {
  return base::sanitizeUTF8(std::string_view(s.data(), s.size()));
}

bool readInto(const Value& v, std::string& out) {
  if (!v.is_string()) return false;
  out = StringOf(v.get_string());
  return true;
}

void TextView::assign(std::string_view documentText) {
  if (base::validUTF8(documentText)) {
    view_ = documentText;
  } else {
    repaired_ = base::sanitizeUTF8(documentText);
    view_ = repaired_;
  }
}

bool readInto(const Value& v, TextView& out) {
  if (!v.is_string()) return false;
  out.assign(std::string_view(v.get_string().data(), v.get_string().size()));
  return true;
}

bool readInto(const Value& v, bool& out) {
  if (!v.is_bool()) return false;
  out = v.get_bool();
  return true;
}

bool readInto(const Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  std::vector<std::string> tmp;
  tmp.reserve(v.get_array().size());
  for (const Value& e : v.get_array()) {
    std::string s;
    if (!e.is_null() && !readInto(e, s)) return false;  // null element: empty string
    tmp.push_back(std::move(s));
  }
  out = std::move(tmp);
  return true;
}

bool readInto(const Value& v, std::optional<Value>& out) {
  out = v;
  return true;
}

bool readInto(const Value& v, const Value*& out) {
  out = &v;
  return true;
}

bool readInto(const Value& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return false;
  for (const auto& kv : v.get_object()) {
    std::string s;
    if (!kv.value().is_null() && !readInto(kv.value(), s)) return false;
    out[base::sanitizeUTF8(std::string_view(kv.key().data(), kv.key().size()))] = std::move(s);
  }
  return true;
}

bool readIntValue(const Value& v, std::int64_t lo, std::uint64_t hi, std::int64_t& si,
                  std::uint64_t& ui) {
  if (v.is_int64()) {
    si = v.get_int64();
    if (si < lo) return false;
    return si < 0 || static_cast<std::uint64_t>(si) <= hi;
  }
  if (v.is_uint64()) {
    ui = v.get_uint64();
    return ui <= hi;
  }
  return false;  // fractions, exponents and non-numbers do not fit an integer
}

bool Fields::Decode(const Value& v) const {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const auto& kv : v.get_object()) {
    std::string_view key(kv.key().data(), kv.key().size());
    const Entry* match = nullptr;
    for (const Entry& e : fields_) {
      if (e.key == key) {
        match = &e;
        break;
      }
      if (!match && e.key.size() == key.size() &&
          ::strncasecmp(e.key.data(), key.data(), key.size()) == 0)
        match = &e;
    }
    if (match && !match->set(kv.value())) return false;
  }
  return true;
}

bool Fields::DecodeText(std::string_view text) const {
  auto v = Parse(text);
  return v && Decode(*v);
}

}  // namespace jsoncodec
