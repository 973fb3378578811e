#include "client/localterm.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/fsutil.h"

namespace client {

namespace {

constexpr char kESC = '\x1b';
constexpr char kBEL = '\x07';
constexpr char kENQ = '\x05';  // asks for the terminal's answer-back text
constexpr char kCAN = '\x18';
constexpr char kSUB = '\x1a';

// Longest sequence held back while it may still be a query: queries are
// short; a longer one (a picture, a clipboard's contents) is passed on.
constexpr std::size_t kMaxHeld = 4096;
// Longest sequence kept to track the modes it sets.
constexpr std::size_t kMaxTracked = 256;

bool isC0(unsigned char c) { return c < 0x20 || c == 0x7f; }

struct csiParts {
  char prefix = 0;     // < = > ? before the parameters
  std::string params;  // digits, ';' and ':'
  std::string inter;   // intermediate bytes
  char final = 0;
};

// seq is ESC [ ... final.
csiParts splitCSI(std::string_view seq) {
  csiParts p;
  std::string_view body = seq.substr(2);
  p.final = body.empty() ? 0 : body.back();
  if (!body.empty()) body.remove_suffix(1);
  for (char c : body) {
    auto u = static_cast<unsigned char>(c);
    if (isC0(u)) continue;  // executed inside the sequence, not part of it
    if (u >= 0x3c && u <= 0x3f && p.params.empty() && p.inter.empty() && !p.prefix)
      p.prefix = c;
    else if (u >= 0x30 && u <= 0x3f)
      p.params += c;
    else
      p.inter += c;
  }
  return p;
}

// The numbers of a parameter list; an empty one counts as 0.
std::vector<unsigned> numbers(std::string_view params) {
  std::vector<unsigned> out;
  unsigned n = 0;
  bool any = false;
  for (char c : params) {
    if (c >= '0' && c <= '9') {
      n = std::min(n * 10 + unsigned(c - '0'), 100000u);
      any = true;
    } else if (c == ';') {
      out.push_back(n);
      n = 0;
      any = false;
    }
  }
  if (any || !out.empty() || params.empty()) out.push_back(n);
  return out;
}

bool isQueryCSI(const csiParts& p) {
  const std::string& i = p.inter;
  switch (p.final) {
    case 'n':  // device status and cursor position reports
      return i.empty() && (p.prefix == 0 || p.prefix == '?');
    case 'c':  // device attributes, primary, secondary and tertiary
      return i.empty();
    case 'p':  // mode reports
      return i == "$";
    case 'q':  // the terminal's name and version
      return i.empty() && p.prefix == '>';
    case 't': {  // window reports (sizes, positions, titles, state)
      if (!i.empty() || p.prefix) return false;
      unsigned op = numbers(p.params).front();
      return op == 11 || op == 13 || op == 14 || op == 15 || op == 16 || op == 18 || op == 19 ||
             op == 20 || op == 21;
    }
    case 'x':  // terminal parameters
      return i.empty() && !p.prefix;
    case 'S':  // graphics attributes
      return i.empty() && p.prefix == '?';
    case 'm':  // key modifier options
      return i.empty() && p.prefix == '?';
    case 'u':  // keyboard enhancement flags; tab stops and preferred set reports
      return (i.empty() && p.prefix == '?') || i == "$" || i == "&";
    case 'y':  // checksum of an area
      return i == "*";
    case 'w':  // cursor and tab stop reports
      return i == "$";
    case 'v':  // extent of the displayed page
      return i == "\"";
    case '|':  // the rendition of an area
      return i == "#";
    default:
      return false;
  }
}

// seq is ESC ] ... terminator: a colour or clipboard query asks with "?".
bool isQueryOSC(std::string_view seq) {
  std::string_view body = seq.substr(2);
  if (body.ends_with(kBEL))
    body.remove_suffix(1);
  else if (body.ends_with("\x1b\\"))
    body.remove_suffix(2);
  auto semi = body.find(';');
  if (semi == std::string_view::npos) return false;
  std::string_view cmd = body.substr(0, semi);
  if (cmd.empty() || cmd.find_first_not_of("0123456789") != std::string_view::npos ||
      cmd.size() > 3)
    return false;
  int n = std::stoi(std::string(cmd));
  bool colours = n == 4 || n == 5 || (n >= 10 && n <= 19) || n == 52;
  if (!colours) return false;
  std::string_view rest = body.substr(semi + 1);
  for (;;) {
    auto next = rest.find(';');
    if (rest.substr(0, next) == "?") return true;
    if (next == std::string_view::npos) return false;
    rest.remove_prefix(next + 1);
  }
}

// seq is ESC P ...: a setting or a capability asked for ($q, +q).
bool isQueryDCS(std::string_view seq) {
  std::string_view body = seq.substr(2);
  std::size_t k = 0;
  while (k < body.size() && body[k] >= 0x30 && body[k] <= 0x3f) ++k;
  std::string inter;
  while (k < body.size() && body[k] >= 0x20 && body[k] <= 0x2f) inter += body[k++];
  return k < body.size() && body[k] == 'q' && (inter == "$" || inter == "+");
}

bool isQuery(std::string_view seq) {
  if (seq.size() < 2) return false;
  switch (seq[1]) {
    case '[':
      return isQueryCSI(splitCSI(seq));
    case ']':
      return isQueryOSC(seq);
    case 'P':
      return isQueryDCS(seq);
    case 'Z':  // identify
      return seq.size() == 2;
    default:
      return false;
  }
}

}  // namespace

RawMode::RawMode() {
  if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
  termios raw = saved_;
  ::cfmakeraw(&raw);
  // At once and without a flush: keys typed while the client connected
  // are read next, as the remote side's first input.
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) active_ = true;
}

void RawMode::Restore() {
  // After the output written so far; keys typed meanwhile stay for the shell.
  if (active_) ::tcsetattr(STDIN_FILENO, TCSADRAIN, &saved_);
  active_ = false;
}

void WindowSize(unsigned& cols, unsigned& rows) {
  cols = 80;
  rows = 24;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
      cols = ws.ws_col;
      rows = ws.ws_row;
      return;
    }
  }
}

std::array<Screen::mode, Screen::kModes> Screen::defaultModes() {
  return {{
      {1, false, false},     // application cursor keys
      {7, true, true},       // line wrap at the right margin
      {9, false, false},     // mouse reporting, several forms
      {1000, false, false},  //
      {1001, false, false},  //
      {1002, false, false},  //
      {1003, false, false},  //
      {1005, false, false},  //
      {1006, false, false},  //
      {1015, false, false},  //
      {1016, false, false},  //
      {1004, false, false},  // focus reports
      {25, true, true},      // visible cursor
      {66, false, false},    // application keypad
      {2004, false, false},  // bracketed paste
      {2026, false, false},  // synchronized output: no drawing while on
      {12, false, false},    // blinking cursor
      {47, false, false},    // alternate screen, three forms; left last
      {1047, false, false},  //
      {1049, false, false},  //
  }};
}

void Screen::begin(bool held) {
  state_ = state::esc;
  held_ = held;
  whole_ = true;
  seq_.assign(1, kESC);
  if (!held_) emit(seq_);
}

void Screen::add(char c) {
  if (held_) {
    seq_ += c;
    if (seq_.size() > kMaxHeld) {
      // Too long for a query: let it through, and the rest as it comes.
      emit(seq_);
      held_ = false;
      whole_ = false;
    }
    return;
  }
  emit(std::string_view(&c, 1));
  if (whole_ && seq_.size() < kMaxTracked)
    seq_ += c;
  else
    whole_ = false;
}

void Screen::abort() {
  if (held_) emit(seq_);
  state_ = state::ground;
  held_ = false;
  seq_.clear();
}

void Screen::finish() {
  if (held_ && isQuery(seq_)) {
    // dropped: nobody is waiting for this answer
  } else {
    if (held_) emit(seq_);
    if (whole_) track(seq_);
  }
  state_ = state::ground;
  held_ = false;
  seq_.clear();
}

std::string_view Screen::Pass(std::string_view in, bool replayed) {
  if (!watch_) return in;
  // Live output with no sequence in progress is written as it is; only its
  // sequences are looked at, for the modes they set.
  copy_ = replayed || held_;
  if (!copy_ && state_ == state::ground && std::memchr(in.data(), kESC, in.size()) == nullptr)
    return in;
  out_.clear();
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    if (state_ == state::ground) {
      std::size_t j = i;
      if (replayed) {
        while (j < n && in[j] != kESC && in[j] != kENQ) ++j;
      } else {
        const void* e = std::memchr(in.data() + i, kESC, n - i);
        j = e ? static_cast<std::size_t>(static_cast<const char*>(e) - in.data()) : n;
      }
      emit(in.substr(i, j - i));
      i = j;
      if (i == n) break;
      if (in[i] != kENQ) begin(replayed);  // an answer-back request in replayed output is dropped
      ++i;
      continue;
    }
    char c = in[i++];
    auto u = static_cast<unsigned char>(c);
    switch (state_) {
      case state::ground:
        break;
      case state::esc:
      case state::escInter:
        if (c == kESC) {
          abort();
          begin(replayed);
        } else if (c == kCAN || c == kSUB) {
          add(c);
          abort();
        } else if (u >= 0x80) {
          abort();
          --i;  // text, looked at again in the ground state
        } else if (state_ == state::esc && c == '[') {
          add(c);
          state_ = state::csi;
        } else if (state_ == state::esc &&
                   (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_')) {
          add(c);
          strKind_ = c;
          state_ = state::str;
        } else if (u >= 0x20 && u <= 0x2f) {
          add(c);
          state_ = state::escInter;
        } else if (u >= 0x30 && u <= 0x7e) {
          add(c);
          finish();
        } else {
          add(c);  // a control executed inside the sequence
        }
        break;
      case state::csi:
        if (c == kESC) {
          abort();
          begin(replayed);
        } else if (c == kCAN || c == kSUB) {
          add(c);
          abort();
        } else if (u >= 0x80) {
          abort();
          --i;
        } else {
          add(c);
          if (u >= 0x40 && u <= 0x7e) finish();
        }
        break;
      case state::str:
        add(c);
        if (c == kBEL && strKind_ == ']') {
          finish();
        } else if (c == kESC) {
          state_ = state::strEsc;
        } else if (c == kCAN || c == kSUB) {
          abort();
        }
        break;
      case state::strEsc:
        if (c == '\\') {
          add(c);
          finish();
        } else {
          // The ESC ended the string and begins a sequence of its own.
          bool wasHeld = held_;
          if (wasHeld) seq_.pop_back();
          abort();
          if (wasHeld) {
            begin(replayed);
          } else {  // its ESC is out already
            state_ = state::esc;
            whole_ = true;
            seq_.assign(1, kESC);
          }
          --i;
        }
        break;
    }
  }
  return copy_ ? std::string_view(out_) : in;
}

void Screen::track(std::string_view seq) {
  if (seq.size() == 2) {
    if (seq[1] == '=') keypad_ = true;
    if (seq[1] == '>') keypad_ = false;
    if (seq[1] == 'c') {  // full reset: the terminal is back to its defaults
      modes_ = defaultModes();
      attrs_ = keypad_ = region_ = cursorStyle_ = otherKeys_ = false;
      keyFlags_ = 0;
    }
    return;
  }
  if (seq[1] != '[') return;
  csiParts p = splitCSI(seq);
  auto nums = numbers(p.params);
  if (p.prefix == '?' && p.inter.empty() && (p.final == 'h' || p.final == 'l')) {
    for (unsigned n : nums)
      for (auto& m : modes_)
        if (m.number == n) m.on = p.final == 'h';
  } else if (!p.prefix && p.inter.empty() && p.final == 'm') {
    attrs_ = std::any_of(nums.begin(), nums.end(), [](unsigned n) { return n != 0; });
  } else if (p.prefix == '>' && p.inter.empty() && p.final == 'm') {
    if (nums.front() == 4) otherKeys_ = nums.size() > 1 && nums[1] != 0;
  } else if (!p.prefix && p.inter.empty() && p.final == 'r') {
    region_ = !p.params.empty();
  } else if (!p.prefix && p.inter == " " && p.final == 'q') {
    cursorStyle_ = nums.front() != 0;
  } else if (p.inter.empty() && p.final == 'u' && (p.prefix == '>' || p.prefix == '<')) {
    if (p.prefix == '>')
      keyFlags_ = std::min(keyFlags_ + 1, 64u);
    else
      keyFlags_ -= std::min(keyFlags_, std::max(nums.front(), 1u));
  }
}

std::string Screen::Undo() const {
  std::string u;
  bool alt = false;
  for (const auto& m : modes_)
    if ((m.number == 47 || m.number == 1047 || m.number == 1049) && m.on) alt = true;
  // Resetting the region homes the cursor: on the main screen it is put back.
  if (region_)
    u += alt ? "\x1b[r"
             : "\x1b"
               "7\x1b[r\x1b"
               "8";
  if (attrs_) u += "\x1b[m";
  if (keyFlags_) u += "\x1b[<" + std::to_string(keyFlags_) + "u";
  if (otherKeys_) u += "\x1b[>4;0m";
  if (cursorStyle_) u += "\x1b[0 q";
  if (keypad_) u += "\x1b>";
  for (const auto& m : modes_)
    if (m.on != m.onByDefault)
      u += "\x1b[?" + std::to_string(m.number) + (m.onByDefault ? "h" : "l");
  return u;
}

void Screen::Restore(int fd) {
  std::string u = Undo();
  modes_ = defaultModes();
  attrs_ = keypad_ = region_ = cursorStyle_ = otherKeys_ = false;
  keyFlags_ = 0;
  if (u.empty() || ::isatty(fd) != 1) return;
  [[maybe_unused]] auto ec = base::writeAll(fd, u);
}

}  // namespace client
