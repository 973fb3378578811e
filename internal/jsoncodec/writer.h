// The agent's JSON writer. Output is compact, members appear in the order
// they are written, and strings use the safe escaping every peer and state
// file relies on: <, >, & and U+2028/U+2029 as \u escapes, and each byte that
// is not valid UTF-8 as U+FFFD.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace jsoncodec {

// Appends s as a quoted, escaped JSON string.
void appendQuoted(std::string& out, std::string_view s);

class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Bool(bool b);
  Writer& Int(std::int64_t v);
  Writer& Uint(std::uint64_t v);
  Writer& Null();
  // An already encoded JSON value, copied as it is.
  Writer& Raw(std::string_view json);

  // Key + value shorthands.
  Writer& Field(std::string_view k, std::string_view v) { return Key(k).String(v); }
  Writer& Field(std::string_view k, const char* v) { return Key(k).String(v); }
  Writer& Field(std::string_view k, bool v) { return Key(k).Bool(v); }
  Writer& Field(std::string_view k, std::int64_t v) { return Key(k).Int(v); }
  // Omitted when v is empty / zero / false.
  Writer& FieldOmitEmpty(std::string_view k, std::string_view v) { return v.empty() ? *this : Field(k, v); }
  Writer& FieldOmitEmpty(std::string_view k, std::int64_t v) { return v == 0 ? *this : Field(k, v); }
  Writer& FieldOmitEmpty(std::string_view k, bool v) { return v ? Field(k, v) : *this; }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  void Reserve(std::size_t n) { out_.reserve(n); }

 private:
  void beforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool afterKey_ = false;
};

// An object of string values with its keys in ascending byte order, e.g.
// {"status":"ok"}.
std::string StringMap(const std::map<std::string, std::string>& m);

}  // namespace jsoncodec
