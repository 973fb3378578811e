#include "crypto/crypto.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "base/fsutil.h"
#include "base/strings.h"
#include "jsoncodec/reader.h"
#include "jsoncodec/writer.h"

namespace crypto {

namespace {

using base::trimSpace;

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "crypto"; }
  std::string message(int c) const override {
    switch (Errc(c)) {
      case Errc::InvalidKeypair:
        return "invalid keypair";
      case Errc::InvalidKeypairJSON:
        return "invalid keypair: malformed JSON";
      case Errc::InvalidPublicKey:
        return "invalid public key";
      case Errc::RandomUnavailable:
        return "secure random source unavailable";
      case Errc::InvalidNonceFile:
        return "invalid login nonce file";
    }
    return "crypto error";
  }
};

static_assert(crypto_box_PUBLICKEYBYTES == kKeySize && crypto_box_SECRETKEYBYTES == kKeySize);
static_assert(crypto_box_NONCEBYTES == kNonceSize);
static_assert(crypto_box_NONCEBYTES + crypto_box_MACBYTES == kOverhead);
static_assert(crypto_box_BEFORENMBYTES == 32);
static_assert(crypto_shorthash_KEYBYTES == 16 && crypto_shorthash_BYTES == 8);

// A nonce is 16 random bytes and, for BoxKey's own, an 8-byte tag of them.
constexpr std::size_t kNonceRandom = 16;
// Names the tag key among keys derived from the private key.
constexpr char kTagContext[crypto_kdf_CONTEXTBYTES + 1] = "qsnonce1";
constexpr std::uint64_t kTagSubkey = 1;
static_assert(crypto_kdf_KEYBYTES == kKeySize);

// libsodium must be initialised once before its random source is used;
// sodium_init is idempotent and thread-safe.
bool sodiumReady() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// A fresh random nonce. The random source costs a system call per request,
// more than sealing a small frame, so each thread fetches enough for 42
// nonces at a time; bytes handed out are wiped from the pool. The agent
// starts programs through proc::Start, whose child runs nothing of the
// agent's before its exec, so no copy of a pool can hand out the same bytes
// twice.
void freshNonce(unsigned char* out) {
  struct pool {
    std::array<unsigned char, 42 * kNonceSize> bytes;
    std::size_t used = bytes.size();  // empty until the first nonce
    ~pool() { sodium_memzero(bytes.data(), bytes.size()); }
  };
  thread_local pool p;
  if (p.used + kNonceSize > p.bytes.size()) {
    randombytes_buf(p.bytes.data(), p.bytes.size());
    p.used = 0;
  }
  std::memcpy(out, p.bytes.data() + p.used, kNonceSize);
  sodium_memzero(p.bytes.data() + p.used, kNonceSize);
  p.used += kNonceSize;
}

// The tag of a nonce's random part under tagKey.
void nonceTag(unsigned char tag[crypto_shorthash_BYTES], const unsigned char* nonce,
              const unsigned char* tagKey) {
  crypto_shorthash(tag, nonce, kNonceRandom, tagKey);
}

// Seals into out (kOverhead + plaintext.size() bytes) with a fresh nonce,
// tagged when tagKey is given; `box` does the cipher work for the chosen key
// form.
template <class BoxFn>
std::error_code sealInto(unsigned char* out, std::string_view plaintext, BoxFn box,
                         const unsigned char* tagKey) {
  if (!sodiumReady()) return make_error_code(Errc::RandomUnavailable);
  unsigned char* nonce = out;
  freshNonce(nonce);
  if (tagKey) nonceTag(nonce + kNonceRandom, nonce, tagKey);
  if (box(nonce + kNonceSize, bytes(plaintext), plaintext.size(), nonce) != 0)
    return make_error_code(Errc::InvalidPublicKey);
  return {};
}

template <class BoxFn>
std::expected<std::string, std::error_code> sealWith(std::string_view plaintext, BoxFn box,
                                                     const unsigned char* tagKey = nullptr) {
  std::string out(kOverhead + plaintext.size(), '\0');
  if (auto ec = sealInto(bytes(out), plaintext, box, tagKey)) return std::unexpected(ec);
  return out;
}

// The cipher step of a seal with a precomputed shared key.
auto afternm(const std::array<std::uint8_t, 32>& shared) {
  return [&shared](unsigned char* c, const unsigned char* m, unsigned long long n,
                   const unsigned char* nonce) {
    return crypto_box_easy_afternm(c, m, n, nonce, shared.data());
  };
}

template <class OpenFn>
std::optional<std::string> openWith(std::string_view data, OpenFn open) {
  if (data.size() < kOverhead) return std::nullopt;
  std::string out(data.size() - kOverhead, '\0');
  const unsigned char* nonce = bytes(data);
  if (open(bytes(out), nonce + kNonceSize, data.size() - kNonceSize, nonce) != 0)
    return std::nullopt;
  return out;
}

std::optional<Key> keyFromBase64(std::string_view text) {
  auto raw = Base64Decode(text);
  if (!raw || raw->size() != kKeySize) return std::nullopt;
  Key k;
  std::copy(raw->begin(), raw->end(), k.begin());
  sodium_memzero(raw->data(), raw->size());
  return k;
}

std::string asString(const Key& k) { return std::string(k.begin(), k.end()); }

std::expected<KeyPair, std::error_code> decodeKeyPair(std::string_view text) {
  std::string pub, priv;
  jsoncodec::Fields f;
  f.Add("public_key", pub).Add("private_key", priv);
  if (!f.DecodeText(text)) return std::unexpected(make_error_code(Errc::InvalidKeypairJSON));
  auto p = keyFromBase64(pub);
  auto s = keyFromBase64(priv);
  sodium_memzero(priv.data(), priv.size());
  if (!p || !s) return std::unexpected(make_error_code(Errc::InvalidKeypair));
  return KeyPair{*p, *s};
}

// Flushes a directory's entries, so a file just linked into it survives a
// crash of the machine.
std::error_code syncDir(const std::string& dir) {
  int fd;
  do fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::lastErr();
  std::error_code ec;
  if (::fsync(fd) != 0) ec = base::lastErr();
  ::close(fd);
  return ec;
}

std::expected<KeyPair, std::error_code> createKeyPair(const std::string& path) {
  if (!sodiumReady()) return std::unexpected(make_error_code(Errc::RandomUnavailable));
  KeyPair kp;
  crypto_box_keypair(kp.PublicKey.data(), kp.PrivateKey.data());
  if (auto ec = base::ensureDirMode(base::dirName(path), 0700)) return std::unexpected(ec);

  std::string privB64 = Base64Encode(asString(kp.PrivateKey));
  jsoncodec::Writer w;
  w.BeginObject()
      .Field("public_key", Base64Encode(asString(kp.PublicKey)))
      .Field("private_key", privB64)
      .EndObject();
  std::string text = w.Take();
  sodium_memzero(privB64.data(), privB64.size());

  // The key is written to a temporary file of its own and linked into
  // place only once it is complete and on disk, so a run killed half-way
  // leaves at most a stray temporary file, never a key file that stops
  // every later start. link, unlike rename, never replaces: an existing key
  // file (or a link planted in its place) stays as it is.
  const std::string tmp =
      base::dirName(path) + "/." + path.substr(path.rfind('/') + 1) + ".tmp-" + base::randomHex(8);
  int fd;
  do fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  std::error_code ec;
  if (fd < 0) {
    ec = base::lastErr();
  } else {
    ec = base::writeAll(fd, text);
    if (!ec && ::fchmod(fd, 0600) != 0) ec = base::lastErr();
    if (!ec && ::fsync(fd) != 0) ec = base::lastErr();
    if (::close(fd) != 0 && !ec) ec = base::lastErr();
    if (!ec && ::link(tmp.c_str(), path.c_str()) != 0) ec = base::lastErr();
    ::unlink(tmp.c_str());
    if (!ec) ec = syncDir(base::dirName(path));
  }
  sodium_memzero(text.data(), text.size());
  if (ec) return std::unexpected(ec);
  return kp;
}

}  // namespace

const std::error_category& category() noexcept {
  static const Category cat;
  return cat;
}

std::string Base64Encode(std::string_view raw) {
  const std::size_t n = sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(n, '\0');
  sodium_bin2base64(out.data(), n, bytes(raw), raw.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(n - 1);  // drop the terminating NUL
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bytes(out), out.size(), text.data(), text.size(), "\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string PublicBase64Encode(std::string_view raw) {
  // libcrypto counts in int; a frame is far below that, and anything larger
  // takes the slower codec rather than a wrong length.
  if (raw.size() > std::size_t(INT_MAX) / 4 * 3 - 3) return Base64Encode(raw);
  std::string out((raw.size() + 2) / 3 * 4 + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(raw), int(raw.size()));
  out.resize(std::size_t(n));
  return out;
}

namespace {
bool isB64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}
}  // namespace

std::optional<std::string> PublicBase64Decode(std::string_view text) {
  if (text.empty()) return std::string();  // its data() may be null, which memchr must not get
  std::string joined;  // only when the text is broken into lines
  if (std::memchr(text.data(), '\n', text.size()) || std::memchr(text.data(), '\r', text.size())) {
    joined.reserve(text.size());
    std::copy_if(text.begin(), text.end(), std::back_inserter(joined),
                 [](char c) { return c != '\r' && c != '\n'; });
    text = joined;
  }
  if (text.empty()) return std::string();
  if (text.size() % 4 != 0 || text.size() > std::size_t(INT_MAX)) return std::nullopt;
  // The table decoder skips blanks at either end and reads '=' anywhere as
  // zero bits; what it would be lenient about is refused here first.
  std::size_t pad = text.back() == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
  std::string_view body = text.substr(0, text.size() - pad);
  if (!isB64(body.front()) || !isB64(body.back()) ||
      std::memchr(body.data(), '=', body.size()) != nullptr)
    return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (n < 0 || std::size_t(n) < pad) return std::nullopt;
  out.resize(std::size_t(n) - pad);
  return out;
}

std::expected<KeyPair, std::error_code> LoadOrCreateKeyPair(std::string_view rawPath) {
  std::string path(trimSpace(rawPath));
  if (path.empty()) return std::unexpected(make_error_code(Errc::InvalidKeypair));
  auto text = base::readFile(path);
  if (text) {
    auto kp = decodeKeyPair(*text);
    sodium_memzero(text->data(), text->size());
    return kp;
  }
  if (text.error() != std::errc::no_such_file_or_directory) return std::unexpected(text.error());
  auto made = createKeyPair(path);
  if (!made && made.error() == std::errc::file_exists) {
    // Another process stored its pair first; that one is the agent's key.
    text = base::readFile(path);
    if (!text) return std::unexpected(text.error());
    auto kp = decodeKeyPair(*text);
    sodium_memzero(text->data(), text->size());
    return kp;
  }
  return made;
}

std::expected<Key, std::error_code> ParsePublicKeyHex(std::string_view s) {
  s = trimSpace(s);
  Key k;
  std::size_t len = 0;
  const char* end = nullptr;
  if (s.size() != 2 * kKeySize ||
      sodium_hex2bin(k.data(), k.size(), s.data(), s.size(), nullptr, &len, &end) != 0 ||
      len != kKeySize || end != s.data() + s.size())
    return std::unexpected(make_error_code(Errc::InvalidPublicKey));
  return k;
}

std::string PublicKeyHex(const Key& k) {
  char buf[2 * kKeySize + 1];
  sodium_bin2hex(buf, sizeof buf, k.data(), k.size());
  return std::string(buf, 2 * kKeySize);
}

std::expected<std::string, std::error_code> Encrypt(std::string_view plaintext,
                                                    const Key& peerPublic, const Key& ownPrivate) {
  return sealWith(plaintext, [&](unsigned char* c, const unsigned char* m, unsigned long long n,
                                 const unsigned char* nonce) {
    return crypto_box_easy(c, m, n, nonce, peerPublic.data(), ownPrivate.data());
  });
}

std::optional<std::string> Decrypt(std::string_view data, const Key& peerPublic,
                                   const Key& ownPrivate) {
  return openWith(data, [&](unsigned char* m, const unsigned char* c, unsigned long long n,
                            const unsigned char* nonce) {
    return crypto_box_open_easy(m, c, n, nonce, peerPublic.data(), ownPrivate.data());
  });
}

std::expected<std::string, std::error_code> EncryptToBase64(std::string_view plaintext,
                                                            const Key& peerPublic,
                                                            const Key& ownPrivate) {
  auto raw = Encrypt(plaintext, peerPublic, ownPrivate);
  if (!raw) return std::unexpected(raw.error());
  return PublicBase64Encode(*raw);
}

std::optional<std::string> DecryptBase64(std::string_view text, const Key& peerPublic,
                                         const Key& ownPrivate) {
  auto raw = PublicBase64Decode(trimSpace(text));
  if (!raw) return std::nullopt;
  return Decrypt(*raw, peerPublic, ownPrivate);
}

std::expected<BoxKey, std::error_code> BoxKey::Precompute(const Key& peerPublic,
                                                          const Key& ownPrivate) {
  if (!sodiumReady()) return std::unexpected(make_error_code(Errc::RandomUnavailable));
  BoxKey k;
  // Refuses peer keys of small order, whose shared secret would be all zeros.
  if (crypto_box_beforenm(k.shared_.data(), peerPublic.data(), ownPrivate.data()) != 0)
    return std::unexpected(make_error_code(Errc::InvalidPublicKey));
  // The same private key gives the same tag key: stable across restarts.
  crypto_kdf_derive_from_key(k.tagKey_.data(), k.tagKey_.size(), kTagSubkey, kTagContext,
                             ownPrivate.data());
  return k;
}

BoxKey::~BoxKey() {
  sodium_memzero(shared_.data(), shared_.size());
  sodium_memzero(tagKey_.data(), tagKey_.size());
}

std::expected<std::string, std::error_code> BoxKey::Seal(std::string_view plaintext) const {
  return sealWith(plaintext, afternm(shared_), tagKey_.data());
}

std::error_code BoxKey::SealBase64Append(std::string_view plaintext, std::string& out) const {
  // libcrypto counts in int; anything that large takes the general path.
  if (plaintext.size() > std::size_t(INT_MAX) / 4 * 3 - kOverhead - 3) {
    auto text = SealBase64(plaintext);
    if (!text) return text.error();
    out += *text;
    return {};
  }
  // The box is public bytes on their way out: one buffer per thread, reused
  // for every frame, instead of a new string each time.
  thread_local std::vector<unsigned char> raw;
  raw.resize(kOverhead + plaintext.size());
  if (auto ec = sealInto(raw.data(), plaintext, afternm(shared_), tagKey_.data())) return ec;
  std::size_t at = out.size();
  out.resize(at + (raw.size() + 2) / 3 * 4 + 1);
  int n = EVP_EncodeBlock(bytes(out) + at, raw.data(), int(raw.size()));
  out.resize(at + std::size_t(n));
  return {};
}

bool BoxKey::SealedHere(std::string_view data) const {
  if (data.size() < kNonceSize) return false;
  unsigned char tag[crypto_shorthash_BYTES];
  nonceTag(tag, bytes(data), tagKey_.data());
  return sodium_memcmp(tag, bytes(data) + kNonceRandom, sizeof tag) == 0;
}

std::optional<std::string> BoxKey::Open(std::string_view data) const {
  return openWith(data, [&](unsigned char* m, const unsigned char* c, unsigned long long n,
                            const unsigned char* nonce) {
    return crypto_box_open_easy_afternm(m, c, n, nonce, shared_.data());
  });
}

std::expected<std::string, std::error_code> BoxKey::SealBase64(std::string_view plaintext) const {
  auto raw = Seal(plaintext);
  if (!raw) return std::unexpected(raw.error());
  return PublicBase64Encode(*raw);
}

std::optional<std::string> BoxKey::OpenBase64(std::string_view text) const {
  auto raw = PublicBase64Decode(trimSpace(text));
  if (!raw) return std::nullopt;
  return Open(*raw);
}

}  // namespace crypto
