// The agent's JSON reader, on Boost.JSON. Decoding into a record follows the
// agent's reading rules: keys match fields without regard to letter case (an
// exact match wins), unknown keys are ignored, missing keys and null values
// leave a field as it is, a member of the wrong type or a number that does not
// fit its field fails the decode, invalid UTF-8 in strings becomes U+FFFD, and
// a document that is null decodes as an empty record.
#pragma once

#include <boost/json/stream_parser.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace jsoncodec {

using Value = boost::json::value;

// Parses one JSON document; bytes that are not valid UTF-8 inside strings are
// accepted (and replaced when a string is read out).
std::expected<Value, std::error_code> Parse(std::string_view text);

// String values at least this long (as sent, escapes included) are
// unescaped by StreamParser itself rather than by Boost.JSON, whose loop for
// a string that holds escapes goes a byte at a time: a 10 MiB file's content
// with a line feed every line spent 15-20 ms there. Shorter strings, and
// every key, take Boost's path unchanged.
inline constexpr std::size_t kLongString = 64 * 1024;

// Parses one JSON document that arrives in pieces, by the rules of Parse,
// so that a large message can be parsed while the rest of it is still
// being received. Pieces after an error are ignored.
//
// A string value that reaches longString bytes is unescaped here, a run of
// plain bytes at a time, straight into the string the document will hold;
// Boost.JSON parses the rest of the document with a placeholder in its place.
// It accepts and refuses exactly what Boost.JSON does: raw control
// characters, unknown escapes, bad hex digits and unpaired surrogates fail
// the document; bytes that are not valid UTF-8 are kept as they are.
class StreamParser {
 public:
  explicit StreamParser(std::size_t longString = kLongString);
  void Feed(std::string_view piece);
  // The document, or an error when the pieces were not one JSON document.
  std::expected<Value, std::error_code> Finish();

 private:
  // Where the scan of the text stands.
  enum class lex {
    outside,     // between tokens
    passString,  // in a key or a string still short: its bytes go to Boost as they are
    longString,  // in a string being unescaped here
  };
  // Where an escape being unescaped here stands, across piece edges.
  enum class esc { none, start, hex, lowBackslash, lowU, lowHex };

  bool unescapeInto(const char* s, std::size_t n, std::size_t& pos);
  bool escapeByte(char c);
  void beginLong(std::string_view held);
  void endLong();
  void feedBoost(std::string_view s);
  void restore(Value& v);

  boost::json::stream_parser p_;
  bool failed_ = false;
  const std::size_t longString_;

  lex lex_ = lex::outside;
  std::vector<char> containers_;  // '{' or '[' of each open container
  bool expectKey_ = false;        // the next string in the innermost object is a key
  // The string being passed on: a key, or a value not yet known to be long.
  bool passIsKey_ = false;
  bool passEscaped_ = false;  // the previous byte began an escape
  std::size_t passLen_ = 0;   // its bytes so far, the opening quote included
  std::string held_;          // its bytes from earlier pieces, not yet given to Boost

  // The long string being unescaped.
  boost::json::string long_;
  esc esc_ = esc::none;
  unsigned hexDigits_ = 0;                  // hex digits of the current \u read so far
  unsigned unit_ = 0;                       // the code unit they give
  unsigned high_ = 0;                       // a high surrogate waiting for its low half
  std::vector<boost::json::string> longs_;  // finished long strings, in order
  std::string token_;                       // placeholder prefix, random per parser
};

// A string member's text with invalid UTF-8 replaced.
std::string StringOf(const boost::json::string& s);

// A string member read without a copy when it is valid UTF-8: view() points
// into the parsed document (which must outlive it), or at a repaired copy.
// For large members such as a file's content.
class TextView {
 public:
  TextView() = default;
  TextView(const TextView&) = delete;
  TextView& operator=(const TextView&) = delete;
  std::string_view view() const { return view_; }
  void assign(std::string_view documentText);

 private:
  std::string_view view_;
  std::string repaired_;
};

// Field converters: false means the value has the wrong type or range.
bool readInto(const Value& v, std::string& out);
bool readInto(const Value& v, TextView& out);
bool readInto(const Value& v, bool& out);
bool readInto(const Value& v, std::vector<std::string>& out);
bool readInto(const Value& v, std::optional<Value>& out);  // kept unparsed
bool readInto(const Value& v, const Value*& out);          // borrowed from the document
bool readInto(const Value& v, std::map<std::string, std::string>& out);
bool readIntValue(const Value& v, std::int64_t lo, std::uint64_t hi, std::int64_t& si,
                  std::uint64_t& ui);
template <std::integral T>
requires(!std::same_as<T, bool>) bool readInto(const Value& v, T& out) {
  std::int64_t si = 0;
  std::uint64_t ui = 0;
  std::int64_t lo = std::numeric_limits<T>::min();
  std::uint64_t hi = std::numeric_limits<T>::max();
  if (!readIntValue(v, lo, hi, si, ui)) return false;
  out = v.is_uint64() ? static_cast<T>(ui) : static_cast<T>(si);
  return true;
}

// A record's fields for decoding:
//   Fields f; f.Add("session_id", p.sessionID).Add("cols", p.cols);
//   if (!f.Decode(value)) ... bad payload
class Fields {
 public:
  template <class T>
  Fields& Add(std::string_view key, T& field) {
    fields_.push_back({std::string(key), [&field](const Value& v) {
                         // null leaves a field as it is; a raw field keeps the null
                         if constexpr (!std::is_same_v<T, std::optional<Value>> &&
                                       !std::is_same_v<T, const Value*>) {
                           if (v.is_null()) return true;
                         }
                         return readInto(v, field);
                       }});
    return *this;
  }
  // Decodes an object (or null) into the fields; false on any mismatch.
  bool Decode(const Value& v) const;
  // Parses and decodes text; false when it is not JSON or does not fit.
  bool DecodeText(std::string_view text) const;

 private:
  struct Entry {
    std::string key;
    std::function<bool(const Value&)> set;
  };
  std::vector<Entry> fields_;
};

// Decodes an optional raw value: a missing value (nullopt) fails, as an empty
// document is not JSON.
inline bool DecodeRaw(const std::optional<Value>& raw, const Fields& f) {
  return raw.has_value() && f.Decode(*raw);
}

}  // namespace jsoncodec
