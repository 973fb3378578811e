// UTF-8 helpers shared by everything that turns a byte stream into JSON text.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Appends s to out with every byte that is not part of a valid UTF-8
// sequence replaced by U+FFFD (one replacement per byte).
void appendSanitizedUTF8(std::string& out, std::string_view s);
std::string sanitizeUTF8(std::string_view s);
bool validUTF8(std::string_view s);

// Length of the unfinished UTF-8 sequence at the end of s: 1 to 3 bytes that
// can still begin a valid character, or 0 when s ends on a boundary (or on
// bytes that can never become valid).
std::size_t incompleteUTF8Tail(std::string_view s);

// Length of the first piece of at most max bytes that s splits into without
// cutting a character: max less the unfinished character it would end with,
// or all of s when it fits.
std::size_t utf8PieceLength(std::string_view s, std::size_t max);

// One reused read buffer for a byte stream that becomes text. A character cut
// by a read boundary is held back and put in front of the next piece, and each
// piece stays within the buffer's capacity.
//
//   auto span = r.Writable();          // room after the held-back bytes
//   ssize_t n = read(fd, span.data(), span.size());
//   if (n > 0) send(r.Commit(n));       // may be empty
//   else send(r.Flush());               // end of stream: whatever is held back
class UTF8Pieces {
 public:
  explicit UTF8Pieces(std::size_t capacity = 4096);
  std::span<char> Writable();
  std::string_view Commit(std::size_t n);
  std::string_view Flush();
  std::size_t held() const { return held_; }

 private:
  std::vector<char> buf_;
  std::size_t held_ = 0;     // bytes at the front of buf_ kept from the previous piece
  std::size_t pending_ = 0;  // bytes of the last piece still to be moved to the front
  std::size_t pieceEnd_ = 0;
};

}  // namespace base
