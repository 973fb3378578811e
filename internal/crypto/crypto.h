// The agent's Curve25519 key pair and the NaCl box (XSalsa20-Poly1305) used
// for end-to-end encrypted frames. Sealed data is the 24-byte nonce followed
// by the box, which is 16 bytes longer than the plaintext.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace crypto {

enum class Errc {
  InvalidKeypair = 1,  // "invalid keypair"
  InvalidKeypairJSON,  // "invalid keypair: ..." (the file is not the expected JSON)
  InvalidPublicKey,    // "invalid public key"
  RandomUnavailable,   // the secure random source could not be initialised
  InvalidNonceFile,    // "invalid login nonce file"
};
const std::error_category& category() noexcept;
inline std::error_code make_error_code(Errc e) noexcept { return {int(e), category()}; }

// True for both forms of a key file that cannot be used.
inline bool isInvalidKeypair(std::error_code ec) {
  return ec == make_error_code(Errc::InvalidKeypair) ||
         ec == make_error_code(Errc::InvalidKeypairJSON);
}

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 24;
// Nonce plus authenticator: the decoded data is the plaintext plus this.
inline constexpr std::size_t kOverhead = 40;

using Key = std::array<std::uint8_t, kKeySize>;

struct KeyPair {
  Key PublicKey{};
  Key PrivateKey{};
};

// Reads the key pair stored at path (trimmed), or creates and stores a new
// one when the file does not exist (directory 0700, file 0600). A file that
// exists is never replaced.
std::expected<KeyPair, std::error_code> LoadOrCreateKeyPair(std::string_view path);

// 64 hexadecimal characters (either case, white space around allowed).
std::expected<Key, std::error_code> ParsePublicKeyHex(std::string_view s);
std::string PublicKeyHex(const Key& k);  // 64 lower-case hex characters

// Nonce followed by the box of plaintext, with a fresh random nonce.
std::expected<std::string, std::error_code> Encrypt(std::string_view plaintext,
                                                    const Key& peerPublic, const Key& ownPrivate);
// The plaintext, or nothing when data is short, altered or for other keys.
std::optional<std::string> Decrypt(std::string_view data, const Key& peerPublic,
                                   const Key& ownPrivate);
// The same, with the data as standard padded base64.
std::expected<std::string, std::error_code> EncryptToBase64(std::string_view plaintext,
                                                            const Key& peerPublic,
                                                            const Key& ownPrivate);
std::optional<std::string> DecryptBase64(std::string_view text, const Key& peerPublic,
                                         const Key& ownPrivate);

// The shared key of one peer, computed once (one Curve25519 step) and then
// used for every frame. Its output is byte-compatible with Encrypt/Decrypt.
//
// Both directions of a connection use the same shared key, so a box alone
// does not say who sealed it. Nonces this key holder makes therefore carry
// a tag: the last 8 bytes are a keyed hash (SipHash-2-4) of the first 16
// random ones, under a key derived from the holder's own private key, so
// SealedHere recognises the holder's own boxes on any connection and after
// a restart. Peers need not know: the nonce is still 24 bytes that never
// repeat (16 of them random), and a peer's random nonce carries a valid tag
// with probability 2^-64.
class BoxKey {
 public:
  // Fails with InvalidPublicKey when the peer key yields no usable secret.
  static std::expected<BoxKey, std::error_code> Precompute(const Key& peerPublic,
                                                           const Key& ownPrivate);

  BoxKey(const BoxKey&) = default;
  BoxKey& operator=(const BoxKey&) = default;
  ~BoxKey();

  std::expected<std::string, std::error_code> Seal(std::string_view plaintext) const;
  std::optional<std::string> Open(std::string_view data) const;
  std::expected<std::string, std::error_code> SealBase64(std::string_view plaintext) const;
  std::optional<std::string> OpenBase64(std::string_view text) const;
  // SealBase64 appended to out: a frame is built in place around it, with
  // no string of its own for the box or for its text.
  std::error_code SealBase64Append(std::string_view plaintext, std::string& out) const;

  // True when sealed data (nonce first) carries a nonce that this key
  // holder made: its own frame, sent back.
  bool SealedHere(std::string_view data) const;

 private:
  BoxKey() = default;
  std::array<std::uint8_t, 32> shared_{};
  std::array<std::uint8_t, 16> tagKey_{};
};

// Standard padded base64; decoding ignores line breaks and fails on anything
// else that is not base64. Constant-time, for keys and other secrets.
std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

// The same format through a table codec several times faster, for data that
// is public anyway: sealed boxes, whose bytes go over the wire as they are.
std::string PublicBase64Encode(std::string_view bytes);
std::optional<std::string> PublicBase64Decode(std::string_view text);

}  // namespace crypto

template <>
struct std::is_error_code_enum<crypto::Errc> : std::true_type {};
