// The local terminal as the client uses it: raw mode, its size, and what
// the agent's output does to it on the way there.
#pragma once

#include <termios.h>

#include <array>
#include <string>
#include <string_view>

namespace client {

// The terminal on standard input in raw mode for the guard's lifetime.
// Keys typed before it are kept: they are the first the remote side reads.
class RawMode {
 public:
  RawMode();
  ~RawMode() { Restore(); }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  // Back to the settings from before; what was typed meanwhile stays unread.
  void Restore();

 private:
  termios saved_{};
  bool active_ = false;
};

// The size of the terminal on standard input (or output); 80 x 24 when
// neither reports one.
void WindowSize(unsigned& cols, unsigned& rows);

// Output of the remote side on its way to the local terminal. It keeps
// track of the modes the output turns on (alternate screen, mouse
// reporting, bracketed paste, application cursor and keypad, hidden cursor,
// attributes, ...) so that they can be undone when the client leaves, and
// it drops, from output replayed out of a session's history, the sequences
// that make a terminal answer (cursor position, device attributes, mode
// and colour reports, ...): the answers would reach the live program as
// typed keys. Live output keeps them, since the program waits for the
// answer. A sequence cut between two pieces is held back (when it began in
// replayed output) until its end shows which it is; one that began in
// replayed output is judged as replayed even when it ends in live output.
class Screen {
 public:
  // watch = false passes everything untouched and tracks nothing (output
  // that goes to a file or a pipe).
  explicit Screen(bool watch = true) : watch_(watch) {}

  // The bytes to write for a piece of output. The view is of the piece or
  // of the object's own buffer, valid until the next call.
  std::string_view Pass(std::string_view piece, bool replayed);
  // The sequences that undo what the output left on; empty when nothing.
  std::string Undo() const;
  // Writes Undo() to fd when fd is a terminal, and forgets the modes.
  void Restore(int fd);

 private:
  enum class state : unsigned char { ground, esc, escInter, csi, str, strEsc };
  void begin(bool held);
  void add(char c);
  void abort();
  void finish();
  void track(std::string_view seq);
  void emit(std::string_view s) {
    if (copy_) out_.append(s);
  }

  bool watch_;
  state state_ = state::ground;
  char strKind_ = 0;   // ']' OSC, 'P' DCS, else another string
  bool held_ = false;  // the sequence began in replayed output: held back
  bool whole_ = true;  // seq_ holds all of the sequence so far
  bool copy_ = false;  // this piece's output is built in out_
  std::string seq_;    // the sequence in progress
  std::string out_;

  // What the output turned on.
  struct mode {
    unsigned number;
    bool onByDefault;
    bool on;
  };
  static constexpr std::size_t kModes = 20;
  static std::array<mode, kModes> defaultModes();
  std::array<mode, kModes> modes_ = defaultModes();
  bool attrs_ = false;        // graphic rendition other than the default
  bool keypad_ = false;       // application keypad (ESC =)
  bool region_ = false;       // a scrolling region
  bool cursorStyle_ = false;  // a cursor shape other than the default
  bool otherKeys_ = false;    // modified keys reported as sequences
  unsigned keyFlags_ = 0;     // keyboard enhancement levels pushed
};

}  // namespace client
