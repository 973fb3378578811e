#include "crypto/replay.h"

#include <sodium.h>

#include <array>
#include <cstring>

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

std::uint64_t fingerprint(std::string_view nonce) {
  if (nonce.size() > kNonceSize) nonce = nonce.substr(0, kNonceSize);
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(),
                   fingerprintKey());
  std::uint64_t fp;
  std::memcpy(&fp, out, sizeof fp);
  return fp == 0 ? 1 : fp;  // 0 marks an empty slot
}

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
