#include "jsoncodec/reader.h"

#include <strings.h>

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/serialize.hpp>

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

StreamParser::StreamParser() : p_({}, readOptions()) {}

void StreamParser::Feed(std::string_view piece) {
  if (failed_ || piece.empty()) return;
  boost::system::error_code ec;
  p_.write(piece.data(), piece.size(), ec);
  failed_ = bool(ec);
}

std::expected<Value, std::error_code> StreamParser::Finish() {
  if (failed_) return notJSON();
  boost::system::error_code ec;
  p_.finish(ec);
  if (ec) return notJSON();
  return p_.release();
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
