// The agent's JSON reader, on Boost.JSON. Decoding into a record follows the
// agent's reading rules: keys match fields without regard to letter case (an
// exact match wins), unknown keys are ignored, missing keys and null values
// leave a field as it is, a member of the wrong type or a number that does not
// fit its field fails the decode, invalid UTF-8 in strings becomes U+FFFD, and
// a document that is null decodes as an empty record.
#pragma once

#include <boost/json/stream_parser.hpp>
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

// Parses one JSON document that arrives in pieces, by the rules of Parse,
// so that a large message can be parsed while the rest of it is still
// being received. Pieces after an error are ignored.
class StreamParser {
 public:
  StreamParser();
  void Feed(std::string_view piece);
  // The document, or an error when the pieces were not one JSON document.
  std::expected<Value, std::error_code> Finish();

 private:
  boost::json::stream_parser p_;
  bool failed_ = false;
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
