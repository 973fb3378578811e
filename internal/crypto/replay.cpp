#include "crypto/replay.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "base/fsutil.h"
#include "jsoncodec/reader.h"
#include "jsoncodec/writer.h"

namespace crypto {

namespace {

static_assert(crypto_shorthash_BYTES == sizeof(std::uint64_t));

// The fingerprint key, random for each process: fingerprints never leave it.
const unsigned char* fingerprintKey() {
  static const auto key = [] {
    std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
    if (sodium_init() < 0) std::abort();  // no random source: nothing is safe to do
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  return key.data();
}

// The keyed fingerprint of the first `prefix` bytes of data (all of it when
// shorter); never 0.
std::uint64_t fingerprintOf(std::string_view data, std::size_t prefix) {
  if (data.size() > prefix) data = data.substr(0, prefix);
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                   fingerprintKey());
  std::uint64_t fp;
  std::memcpy(&fp, out, sizeof fp);
  return fp == 0 ? 1 : fp;  // 0 marks an empty slot
}

std::uint64_t fingerprint(std::string_view nonce) { return fingerprintOf(nonce, kNonceSize); }

// The first slot at or after the fingerprint's home that holds it or is empty.
std::size_t probe(const std::vector<std::uint64_t>& slots, std::uint64_t fp) {
  const std::size_t mask = slots.size() - 1;
  std::size_t i = std::size_t(fp) & mask;
  while (slots[i] != 0 && slots[i] != fp) i = (i + 1) & mask;
  return i;
}

constexpr std::size_t kFirstSlots = 64;

std::string hexOf(std::string_view nonce) {
  if (nonce.size() > kNonceSize) nonce = nonce.substr(0, kNonceSize);
  std::string out(2 * nonce.size() + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(nonce.data()),
                 nonce.size());
  out.pop_back();
  return out;
}

bool isNonceHex(const std::string& s) {
  if (s.size() != 2 * kNonceSize) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

NonceSet::Result NonceSet::Insert(std::string_view nonce) {
  const std::uint64_t fp = fingerprint(nonce);
  if (!slots_.empty() && slots_[probe(slots_, fp)] == fp) return Result::Repeat;
  if (count_ >= max_) return Result::Full;
  // Kept at most half full, so a probe ends after a few slots.
  if ((count_ + 1) * 2 > slots_.size()) grow();
  slots_[probe(slots_, fp)] = fp;
  ++count_;
  return Result::Fresh;
}

void NonceSet::grow() {
  std::vector<std::uint64_t> bigger(slots_.empty() ? kFirstSlots : slots_.size() * 2, 0);
  for (std::uint64_t fp : slots_)
    if (fp != 0) bigger[probe(bigger, fp)] = fp;
  slots_ = std::move(bigger);
}

// The ring holds each fingerprint at a position that a counter hands out in
// turn. The index maps a fingerprint to its position (stored plus one, 0
// marking an empty slot); it is cut into parts by the fingerprint's top
// bits, each an open-addressing table probed linearly from the slot its low
// bits name. A part doubles on its own, so growing moves the entries of one
// part only, never the whole index while every connection waits.
struct SeenFrames::state {
  // Fingerprints per piece of the ring: pieces are allocated as positions
  // are first used and never moved, so the ring costs what it holds.
  static constexpr std::size_t kPiece = std::size_t(1) << 16;
  // Fingerprints a part holds on average when the ring is full: its last
  // doubling moves at most this many (a millisecond's work).
  static constexpr std::size_t kPerPart = std::size_t(1) << 14;
  static constexpr std::size_t kMaxParts = 256;
  static constexpr std::size_t kFirstSlots = 16;

  struct part {
    std::vector<std::uint32_t> slots;
    std::size_t count = 0;
  };

  std::size_t max = 1;
  std::vector<std::unique_ptr<std::uint64_t[]>> pieces;
  std::size_t next = 0;       // the position the next fingerprint takes: the oldest when full
  std::size_t count = 0;      // fingerprints held
  std::size_t ringSlots = 0;  // fingerprints the allocated pieces can hold
  std::vector<part> parts;    // a power of two of them
  int partShift = 0;          // fp >> partShift picks the part
  // A part's size once the ring is full: twice its share. It doubles beyond
  // only when three quarters full, which at the default bound would take
  // 64 standard deviations more than its share.
  std::size_t fullSlots = 0;
  std::size_t indexSlots = 0;  // slots of all parts together

  explicit state(std::size_t maxFrames) : max(maxFrames) {
    const std::size_t n = std::bit_floor(std::clamp<std::size_t>(max / kPerPart, 1, kMaxParts));
    parts.resize(n);
    partShift = 64 - std::countr_zero(n);
    fullSlots = std::bit_ceil(2 * ((max + n - 1) / n));
  }

  std::uint64_t& at(std::size_t pos) { return pieces[pos / kPiece][pos % kPiece]; }
  part& partOf(std::uint64_t fp) {
    return parts[partShift == 64 ? 0 : std::size_t(fp >> partShift)];
  }

  // The slot of p that holds fp's position, or the empty slot where it
  // would go.
  std::size_t find(const part& p, std::uint64_t fp) {
    const std::size_t mask = p.slots.size() - 1;
    std::size_t i = std::size_t(fp) & mask;
    while (p.slots[i] != 0 && at(p.slots[i] - 1) != fp) i = (i + 1) & mask;
    return i;
  }

  bool contains(std::uint64_t fp) {
    const part& p = partOf(fp);
    return !p.slots.empty() && p.slots[find(p, fp)] != 0;
  }

  // fp must not be held yet.
  void add(std::uint64_t fp) {
    const std::size_t pos = next;
    if (count == max) {
      const std::uint64_t oldest = at(pos);  // makes room
      part& o = partOf(oldest);
      erase(o, find(o, oldest));
    } else {
      if (pos % kPiece == 0) {
        const std::size_t n = std::min(kPiece, max - pos);
        pieces.push_back(std::make_unique_for_overwrite<std::uint64_t[]>(n));
        ringSlots += n;
      }
      ++count;
    }
    at(pos) = fp;
    part& p = partOf(fp);
    const std::size_t size = p.slots.size();
    if ((p.count + 1) * 2 > size && (size < fullSlots || (p.count + 1) * 4 > size * 3)) grow(p);
    p.slots[find(p, fp)] = std::uint32_t(pos + 1);
    ++p.count;
    next = (pos + 1) % max;
  }

  // Empties slot i of p and moves later entries of its probe run back, so
  // that every entry stays reachable from its home slot without tombstones.
  void erase(part& p, std::size_t i) {
    const std::size_t mask = p.slots.size() - 1;
    for (std::size_t j = (i + 1) & mask; p.slots[j] != 0; j = (j + 1) & mask) {
      const std::size_t home = std::size_t(at(p.slots[j] - 1)) & mask;
      // The entry at j stays when its home lies cyclically in (i, j].
      const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (stays) continue;
      p.slots[i] = p.slots[j];
      i = j;
    }
    p.slots[i] = 0;
    --p.count;
  }

  void grow(part& p) {
    std::vector<std::uint32_t> old = std::move(p.slots);
    p.slots.assign(old.empty() ? kFirstSlots : old.size() * 2, 0);
    indexSlots += p.slots.size() - old.size();
    for (std::uint32_t v : old)
      if (v != 0) p.slots[find(p, at(v - 1))] = v;
  }

  // The bound the defaults keep: 8 bytes of ring a frame, and parts of
  // twice their share of 4-byte slots.
  static_assert(kMaxSeenFrames % (kPerPart * kMaxParts) == 0);
  static_assert(kMaxSeenFrames * (sizeof(std::uint64_t) + 2 * sizeof(std::uint32_t)) <= 64u << 20);
};

// Positions are stored in 32 bits, plus one.
SeenFrames::SeenFrames(std::size_t maxFrames)
    : state_(std::make_unique<state>(
          std::clamp<std::size_t>(maxFrames, 1, std::numeric_limits<std::uint32_t>::max() - 1))) {}

SeenFrames::~SeenFrames() = default;

bool SeenFrames::Remember(std::string_view sealed) {
  const std::uint64_t fp = fingerprintOf(sealed, kOverhead);
  std::scoped_lock lock(mu);
  if (state_->contains(fp)) return false;
  state_->add(fp);
  return true;
}

std::size_t SeenFrames::size() const {
  std::scoped_lock lock(mu);
  return state_->count;
}

std::size_t SeenFrames::memoryBytes() const {
  std::scoped_lock lock(mu);
  return state_->ringSlots * sizeof(std::uint64_t) + state_->indexSlots * sizeof(std::uint32_t);
}

LoginNonces::LoginNonces(std::string path, std::size_t maxNonces)
    : path_(std::move(path)), max_(maxNonces) {}

std::error_code LoginNonces::Load() {
  if (path_.empty()) return {};
  auto text = base::readFile(path_);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return {};
    return text.error();
  }
  std::vector<std::string> nonces;
  jsoncodec::Fields f;
  f.Add("nonces", nonces);
  if (!f.DecodeText(*text)) return make_error_code(Errc::InvalidNonceFile);
  for (const auto& n : nonces)
    if (!isNonceHex(n)) return make_error_code(Errc::InvalidNonceFile);
  std::scoped_lock lock(mu);
  order_.clear();
  known_.clear();
  // The newest are at the end; a file written with a larger bound keeps its
  // newest max_.
  std::size_t skip = nonces.size() > max_ ? nonces.size() - max_ : 0;
  for (std::size_t i = skip; i < nonces.size(); ++i) {
    if (!known_.insert(nonces[i]).second) continue;
    order_.push_back(std::move(nonces[i]));
  }
  return {};
}

bool LoginNonces::Contains(std::string_view nonce) const {
  std::string hex = hexOf(nonce);
  std::scoped_lock lock(mu);
  return known_.contains(hex);
}

LoginNonces::Remembered LoginNonces::Remember(std::string_view nonce) {
  std::string hex = hexOf(nonce);
  std::scoped_lock lock(mu);
  if (!known_.insert(hex).second) return {};
  order_.push_back(std::move(hex));
  while (order_.size() > max_) {
    known_.erase(order_.front());
    order_.pop_front();
  }
  return {true, saveLocked()};
}

std::size_t LoginNonces::size() const {
  std::scoped_lock lock(mu);
  return order_.size();
}

// The write happens under mu, so the file always holds the newest state; a
// login is rare and already pays for a bcrypt check or a token's signature.
std::error_code LoginNonces::saveLocked() {
  if (path_.empty()) return {};
  jsoncodec::Writer w;
  w.Reserve(order_.size() * (2 * kNonceSize + 3) + 16);
  w.BeginObject().Key("nonces").BeginArray();
  for (const auto& n : order_) w.String(n);
  w.EndArray().EndObject();
  return base::writeStateFile(path_, w.Take());
}

}  // namespace crypto
