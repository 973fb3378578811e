// Memory of nonces already received, so that a sealed frame recorded on the
// way cannot be played back: per connection, every nonce it has carried;
// across connections and restarts, the nonces of frames that logged in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "crypto/crypto.h"

namespace crypto {

// Most nonces one connection remembers. At the agent's limit of 120
// messages a second that is 2.4 hours of a connection sending flat out, and
// more than a day of typing into a terminal; a connection that reaches it is
// ended, and the client reconnects. Memory grows with the frames received:
// 8 bytes a slot at most half full, so at most 16 MiB at the cap, 128 KiB
// for the 7,440 frames a connection can send before its login deadline.
inline constexpr std::size_t kMaxNoncesPerConnection = std::size_t(1) << 20;

// The nonces one connection has received, as 64-bit fingerprints keyed with
// a random key of this process (SipHash-2-4), so that nobody can choose
// nonces whose fingerprints collide. Two different nonces share a
// fingerprint by chance with probability 2^-64 per pair (below 2^-25 for a
// connection at the cap); the later frame is then refused. Not synchronised:
// one connection's reading thread owns it.
class NonceSet {
 public:
  explicit NonceSet(std::size_t maxNonces = kMaxNoncesPerConnection) : max_(maxNonces) {}

  enum class Result {
    Fresh,   // not seen before; now remembered
    Repeat,  // seen before on this connection
    Full,    // not seen before, but the set holds its maximum
  };
  // nonce: the first kNonceSize bytes of sealed data (shorter data is
  // fingerprinted as it is).
  Result Insert(std::string_view nonce);
  std::size_t size() const { return count_; }

 private:
  void grow();
  std::vector<std::uint64_t> slots_;  // open addressing, 0 = empty
  std::size_t count_ = 0;
  std::size_t max_;
};

// Most login nonces kept. Logins are rare (a client logs in once a
// connection), so this covers months of normal use; each entry is 51 bytes
// of the file, about 210 KB when full. When a new login pushes the oldest
// nonce out, a recording of that oldest login could be replayed again.
inline constexpr std::size_t kMaxLoginNonces = 4096;

// The nonces of encrypted frames that logged in, newest kMaxLoginNonces,
// kept in a state file (one JSON object {"nonces":[hex, ...]}, oldest first,
// mode 0600 in a 0700 directory, replaced through a temporary file and a
// rename on every change). Thread-safe.
class LoginNonces {
 public:
  // path: the state file, or empty to keep the nonces in memory only.
  explicit LoginNonces(std::string path, std::size_t maxNonces = kMaxLoginNonces);

  // Reads the state file; a missing file is an empty store. A file that is
  // not the expected JSON gives InvalidNonceFile and leaves the store empty.
  std::error_code Load();

  bool Contains(std::string_view nonce) const;

  struct Remembered {
    bool fresh = false;         // false: the nonce was known already
    std::error_code saveError;  // the file could not be written; memory holds it
  };
  // Adds the nonce (and drops the oldest beyond the maximum) and writes the
  // file. Check and insertion are one step, so of two connections that send
  // the same login at once only one sees it fresh.
  Remembered Remember(std::string_view nonce);

  std::size_t size() const;

 private:
  std::error_code saveLocked();  // with mu held

  const std::string path_;
  const std::size_t max_;
  mutable std::mutex mu;           // guards order_, known_ and the state file
  std::deque<std::string> order_;  // hex of each nonce, oldest first
  std::unordered_set<std::string> known_;
};

}  // namespace crypto
