#include "client/frames.h"

#include <algorithm>

#include "base/utf8.h"
#include "transport/protocol.h"

namespace client {

namespace tp = transport;

std::optional<OutputFrame> OutputOf(const tp::Message& m) {
  if (!m.Payload || !m.Payload->is_object()) return std::nullopt;
  const auto& o = m.Payload->as_object();
  OutputFrame f{.Type = m.Type,
                .DeviceID = m.DeviceID,
                .ReqID = m.ReqID,
                .Data = {},
                .Done = false,
                .ExitCode = std::nullopt};
  if (auto* d = o.if_contains("data"); d && d->is_string())
    f.Data.assign(d->as_string().data(), d->as_string().size());
  if (auto* d = o.if_contains("done"); d && d->is_bool()) f.Done = d->as_bool();
  if (auto* c = o.if_contains("exit_code"); c && c->is_int64()) f.ExitCode = c->as_int64();
  return f;
}

namespace {

// A cursor over JSON text that fails (returns false) on anything outside
// the plain form, leaving the judgement to the full parser.
class scanner {
 public:
  explicit scanner(std::string_view s) : s_(s) {}

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  bool eat(char c) {
    ws();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool atEnd() {
    ws();
    return i_ == s_.size();
  }
  // A key: plain characters only, no escapes.
  bool key(std::string_view& out) {
    if (!eat('"')) return false;
    std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] != '"') {
      if (s_[i_] == '\\' || static_cast<unsigned char>(s_[i_]) < 0x20) return false;
      ++i_;
    }
    if (i_ >= s_.size()) return false;
    out = s_.substr(start, i_ - start);
    ++i_;
    return eat(':');
  }
  // Where the run of plain characters from `from` ends: at a quote, an
  // escape or a control character, or at the end. The quote and the escape
  // are found with memchr, and the run before them is checked for control
  // characters in one pass without an early exit, which the compiler can
  // do many bytes at a time; a piece of output is one long run.
  std::size_t plainRunEnd(std::size_t from) const {
    std::string_view rest = s_.substr(from);
    std::size_t end = std::min(rest.find('"'), rest.find('\\'));
    if (end == std::string_view::npos) end = rest.size();
    bool control = false;
    for (std::size_t k = 0; k < end; ++k) control |= static_cast<unsigned char>(rest[k]) < 0x20;
    if (control) {
      end = 0;
      while (static_cast<unsigned char>(rest[end]) >= 0x20) ++end;
    }
    return from + end;
  }
  // A string value, escapes decoded; bytes that are not UTF-8 are kept as
  // they are, as the full parser (told to allow them) does.
  bool string(std::string& out) {
    if (!eat('"')) return false;
    out.clear();
    for (;;) {
      std::size_t start = i_;
      i_ = plainRunEnd(i_);
      out.append(s_.data() + start, i_ - start);
      if (i_ >= s_.size() || static_cast<unsigned char>(s_[i_]) < 0x20) return false;
      if (s_[i_++] == '"') return true;
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone low surrogate
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo;
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
            i_ += 2;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          appendUTF8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
  }
  bool boolean(bool& out) {
    ws();
    if (s_.substr(i_).starts_with("true")) {
      i_ += 4;
      out = true;
    } else if (s_.substr(i_).starts_with("false")) {
      i_ += 5;
      out = false;
    } else {
      return false;
    }
    return delimited();
  }
  // An integer that surely fits in int64: at most 18 digits, no leading
  // zero, no "-0", no fraction or exponent.
  bool integer(std::int64_t& out) {
    ws();
    bool neg = i_ < s_.size() && s_[i_] == '-';
    if (neg) ++i_;
    std::size_t start = i_;
    std::int64_t v = 0;
    for (; i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; ++i_)
      if (i_ - start < 18) v = v * 10 + (s_[i_] - '0');  // longer ones are refused below
    std::size_t n = i_ - start;
    if (n == 0 || n > 18 || (s_[start] == '0' && (n > 1 || neg))) return false;
    out = neg ? -v : v;
    return delimited();
  }

 private:
  // What follows a literal or a number must end it.
  bool delimited() {
    if (i_ >= s_.size()) return true;
    char c = s_[i_];
    return c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
  }
  bool hex4(std::uint32_t& out) {
    if (i_ + 4 > s_.size()) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      out <<= 4;
      if (c >= '0' && c <= '9')
        out |= std::uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f')
        out |= std::uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        out |= std::uint32_t(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }
  static void appendUTF8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Members of an object, each once, until its closing brace; member(key)
// reads one value and returns false to give up.
template <class F>
bool members(scanner& sc, F&& member) {
  if (!sc.eat('{')) return false;
  if (sc.eat('}')) return true;
  for (;;) {
    std::string_view k;
    if (!sc.key(k) || !member(k)) return false;
    if (sc.eat('}')) return true;
    if (!sc.eat(',')) return false;
  }
}

}  // namespace

std::optional<OutputFrame> QuickOutput(std::string_view text) {
  scanner sc(text);
  OutputFrame f;
  unsigned seen = 0;
  auto once = [&seen](unsigned bit) {
    if (seen & bit) return false;
    seen |= bit;
    return true;
  };
  bool ok = members(sc, [&](std::string_view k) {
    if (k == "type") return once(1) && sc.string(f.Type);
    if (k == "device_id") return once(2) && sc.string(f.DeviceID);
    if (k == "req_id") return once(4) && sc.string(f.ReqID);
    if (k != "payload" || !once(8)) return false;
    return members(sc, [&](std::string_view pk) {
      bool flag;
      std::int64_t n;
      if (pk == "data") return once(16) && sc.string(f.Data);
      if (pk == "is_tty") return once(32) && sc.boolean(flag);
      if (pk == "done") return once(64) && sc.boolean(f.Done);
      if (pk == "exit_code" && once(128) && sc.integer(n)) {
        f.ExitCode = n;
        return true;
      }
      return false;
    });
  });
  // The envelope's strings are read with bad UTF-8 replaced.
  if (!ok || !sc.atEnd() || !(seen & 8)) return std::nullopt;
  if (f.Type != tp::kExecOutput && f.Type != tp::kPtyOutput) return std::nullopt;
  for (std::string* s : {&f.DeviceID, &f.ReqID})
    if (!base::validUTF8(*s)) *s = base::sanitizeUTF8(*s);
  return f;
}

std::optional<std::string_view> QuickSealedData(std::string_view frame) {
  constexpr std::string_view head = R"({"encrypted":true,"data":")", tail = "\"}";
  if (!frame.starts_with(head) || !frame.ends_with(tail) ||
      frame.size() < head.size() + tail.size())
    return std::nullopt;
  std::string_view data = frame.substr(head.size(), frame.size() - head.size() - tail.size());
  // Only an escape or a quote would make JSON read the text differently;
  // two memchr passes find them. Any other byte that is not base64 is
  // refused by the decoder, as the full parse would have refused it.
  if (data.find('\\') != std::string_view::npos || data.find('"') != std::string_view::npos)
    return std::nullopt;
  return data;
}

}  // namespace client
