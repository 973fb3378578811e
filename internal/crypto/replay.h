// Memory of sealed frames already received, so that one recorded on the way
// cannot be played back: per connection, every nonce it has carried; across
// connections, the newest frames the agent accepted; across restarts, the
// nonces of frames that logged in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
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

// Sealed frames the agent remembers across all its connections. A client
// may keep one key pair for many connections, so a frame recorded on one
// would open on another; remembering what was accepted lets the agent
// refuse it. 2^22 frames is nearly ten hours of one connection sending at
// the limiter's 120 a second.
inline constexpr std::size_t kMaxSeenFrames = std::size_t(1) << 22;

// The newest sealed frames accepted on any connection, as 64-bit keyed
// fingerprints (SipHash-2-4 under a random key of this process) of the
// nonce and authenticator: the two together are bound to the sender's key,
// so nobody can make a frame of their own that takes the place of another
// peer's. When full, the oldest is forgotten for each new one. A new frame
// is taken for a repeat by chance with probability below 2^-42.
//
// Memory: the fingerprint in a ring, oldest first (8 bytes a frame), and a
// 4-byte slot in an index kept about half full, both allocated as frames
// arrive; at the default bound 64 MiB when full. The index grows one part
// at a time (32,768 slots at most at the default bound), so no call waits
// while the whole index moves.
// Thread-safe: one short lock per frame.
class SeenFrames {
 public:
  explicit SeenFrames(std::size_t maxFrames = kMaxSeenFrames);
  ~SeenFrames();
  SeenFrames(const SeenFrames&) = delete;
  SeenFrames& operator=(const SeenFrames&) = delete;

  // sealed: the nonce, the authenticator and the box, as received. True
  // when the frame is new (it is remembered from now on), false when it
  // was remembered already.
  bool Remember(std::string_view sealed);

  std::size_t size() const;
  // Bytes held for fingerprints and index.
  std::size_t memoryBytes() const;

 private:
  struct state;
  mutable std::mutex mu;  // guards *state_
  std::unique_ptr<state> state_;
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
