// Keys, records and their items. Everything cryptographic is libsodium's:
// X25519 for the fresh keys, keyed BLAKE2b to derive the two directions'
// keys, and its AEADs for the records.
#include "channel/channel.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace channel {

namespace {

class categoryImpl : public std::error_category {
 public:
  const char* name() const noexcept override { return "channel"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::BadHello:
        return "invalid channel request";
      case Errc::BadWelcome:
        return "invalid channel reply";
      case Errc::UnsupportedVersion:
        return "unsupported channel version";
      case Errc::NoCommonCipher:
        return "no common channel cipher";
      case Errc::WeakKey:
        return "invalid channel key";
      case Errc::RecordTooLarge:
        return "channel record too large";
      case Errc::RecordRejected:
        return "channel record rejected";
      case Errc::CounterExhausted:
        return "channel counter exhausted";
      case Errc::MalformedRecord:
        return "malformed channel record";
      case Errc::MessageTooLarge:
        return "channel message too large";
      case Errc::ItemNotAllowed:
        return "channel item not allowed";
      case Errc::BadDescription:
        return "invalid agent description";
      case Errc::KeyUsed:
        return "channel key already used";
    }
    return "unknown channel error";
  }
};

void ensureSodium() {
  // Without a random source no key can be made: nothing is safe to do.
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

// Nonces are the record's counter, little-endian, in the last 8 of 12
// bytes. The key is used by one direction of one connection only, so a
// counter never repeats under a key.
using Nonce = std::array<std::uint8_t, 12>;
Nonce nonceOf(std::uint64_t counter) {
  Nonce n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = std::uint8_t(counter >> (8 * i));
  return n;
}

// Binds the derived keys to this protocol and version, so that keys of
// another use of the same secret can never equal them.
constexpr std::string_view kLabel = "quillstar channel v1";

}  // namespace

const std::error_category& category() noexcept {
  static const categoryImpl c;
  return c;
}

std::string_view CipherName(Cipher c) {
  return c == Cipher::Aes256Gcm ? "aes256gcm" : "chacha20poly1305";
}

std::optional<Cipher> ParseCipher(std::string_view name) {
  if (name == "aes256gcm") return Cipher::Aes256Gcm;
  if (name == "chacha20poly1305") return Cipher::ChaCha20Poly1305;
  return std::nullopt;
}

std::vector<Cipher> SupportedCiphers() {
  ensureSodium();
  std::vector<Cipher> out;
  if (crypto_aead_aes256gcm_is_available()) out.push_back(Cipher::Aes256Gcm);
  out.push_back(Cipher::ChaCha20Poly1305);
  return out;
}

// ---- ephemeral keys --------------------------------------------------------

namespace {

// Guarded memory for one private key: wiped and given back by sodium_free.
crypto::Key* newSecretKey() {
  void* p = sodium_malloc(sizeof(crypto::Key));
  if (p == nullptr) std::abort();  // out of memory for one key: nothing is safe to do
  return new (p) crypto::Key{};
}

// The calls that use a private key, ours and libsodium's (its scalar
// multiplication, the words of a keyed hash), leave pieces of it in their
// frames: a frame this size, zeroed, wipes the stack below its caller
// once they have returned.
[[gnu::noinline]] void wipeStackBelow() {
  unsigned char area[32 * 1024];
  sodium_memzero(area, sizeof area);
  asm volatile("" : : "r"(area) : "memory");  // the area stays in the frame
}

}  // namespace

Ephemeral Ephemeral::Generate() {
  ensureSodium();
  Ephemeral e;
  e.private_ = newSecretKey();
  crypto_box_keypair(e.public_.data(), e.private_->data());
  wipeStackBelow();
  return e;
}

Ephemeral Ephemeral::Of(const crypto::KeyPair& pair) {
  ensureSodium();
  Ephemeral e;
  e.public_ = pair.PublicKey;
  e.private_ = newSecretKey();
  std::memcpy(e.private_->data(), pair.PrivateKey.data(), pair.PrivateKey.size());
  return e;
}

Ephemeral::Ephemeral(Ephemeral&& other) noexcept
    : public_(other.public_), private_(std::exchange(other.private_, nullptr)) {}

Ephemeral& Ephemeral::operator=(Ephemeral&& other) noexcept {
  if (this != &other) {
    Wipe();
    public_ = other.public_;
    private_ = std::exchange(other.private_, nullptr);
  }
  return *this;
}

Ephemeral::~Ephemeral() { Wipe(); }

void Ephemeral::Wipe() {
  if (private_ != nullptr) sodium_free(std::exchange(private_, nullptr));  // wipes it too
}

std::expected<crypto::BoxKey, std::error_code> Ephemeral::Box(const crypto::Key& peerPublic) const {
  if (private_ == nullptr) return std::unexpected(Errc::KeyUsed);
  auto box = crypto::BoxKey::Precompute(peerPublic, *private_);
  wipeStackBelow();
  return box;
}

// ---- one direction's key ---------------------------------------------------

// The key and, for AES-256-GCM, its expanded schedule (made once: expanding
// it for every record would cost more than sealing a small one).
struct directionKey {
  Cipher cipher;
  Secret key{};
  crypto_aead_aes256gcm_state* aes = nullptr;  // sodium-allocated, 16-byte aligned

  directionKey(Cipher c, const std::uint8_t* k) : cipher(c) {
    std::memcpy(key.data(), k, key.size());
    if (cipher == Cipher::Aes256Gcm) {
      aes = static_cast<crypto_aead_aes256gcm_state*>(
          sodium_malloc(sizeof(crypto_aead_aes256gcm_state)));
      if (aes == nullptr) std::abort();  // out of memory for 512 bytes
      crypto_aead_aes256gcm_beforenm(aes, key.data());
    }
  }
  directionKey(const directionKey&) = delete;
  directionKey& operator=(const directionKey&) = delete;
  ~directionKey() {
    sodium_memzero(key.data(), key.size());
    if (aes != nullptr) sodium_free(aes);  // wipes it too
  }

  void seal(std::uint8_t* out, const std::uint8_t* in, std::size_t n, const Nonce& nonce) const {
    unsigned long long outLen = 0;
    if (cipher == Cipher::Aes256Gcm)
      crypto_aead_aes256gcm_encrypt_afternm(out, &outLen, in, n, nullptr, 0, nullptr, nonce.data(),
                                            aes);
    else
      crypto_aead_chacha20poly1305_ietf_encrypt(out, &outLen, in, n, nullptr, 0, nullptr,
                                                nonce.data(), key.data());
  }
  bool open(std::uint8_t* out, const std::uint8_t* in, std::size_t n, const Nonce& nonce) const {
    unsigned long long outLen = 0;
    if (cipher == Cipher::Aes256Gcm)
      return crypto_aead_aes256gcm_decrypt_afternm(out, &outLen, nullptr, in, n, nullptr, 0,
                                                   nonce.data(), aes) == 0;
    return crypto_aead_chacha20poly1305_ietf_decrypt(out, &outLen, nullptr, in, n, nullptr, 0,
                                                     nonce.data(), key.data()) == 0;
  }
};

struct Sealer::state : directionKey {
  using directionKey::directionKey;
};
struct Opener::state : directionKey {
  using directionKey::directionKey;
};

Sealer::Sealer(std::unique_ptr<state> s) : s_(std::move(s)) {}
Sealer::Sealer(Sealer&&) noexcept = default;
Sealer& Sealer::operator=(Sealer&&) noexcept = default;
Sealer::~Sealer() = default;

std::error_code Sealer::SealAppend(std::string_view plaintext, std::string& out) {
  if (plaintext.size() > kMaxRecordPlaintext) return Errc::RecordTooLarge;
  if (counter_ == UINT64_MAX) return Errc::CounterExhausted;
  std::size_t at = out.size();
  out.resize(at + plaintext.size() + kTagSize);
  s_->seal(reinterpret_cast<std::uint8_t*>(out.data() + at),
           reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size(),
           nonceOf(counter_));
  ++counter_;
  return {};
}

Opener::Opener(std::unique_ptr<state> s) : s_(std::move(s)) {}
Opener::Opener(Opener&&) noexcept = default;
Opener& Opener::operator=(Opener&&) noexcept = default;
Opener::~Opener() = default;

std::expected<std::string, std::error_code> Opener::Open(std::string_view record) {
  if (record.size() > kMaxRecord) return std::unexpected(Errc::RecordTooLarge);
  if (record.size() < kTagSize || counter_ == UINT64_MAX)
    return std::unexpected(Errc::RecordRejected);
  std::string plain(record.size() - kTagSize, '\0');
  if (!s_->open(reinterpret_cast<std::uint8_t*>(plain.data()),
                reinterpret_cast<const std::uint8_t*>(record.data()), record.size(),
                nonceOf(counter_)))
    return std::unexpected(Errc::RecordRejected);
  ++counter_;
  return plain;
}

// ---- deriving the keys -----------------------------------------------------

std::expected<Keys, std::error_code> Keys::Derive(Role role, Ephemeral& own, const Transcript& t) {
  ensureSodium();
  const crypto::Key& peer = role == Role::Client ? t.agentEphemeral : t.clientEphemeral;
  const crypto::Key& mine = role == Role::Client ? t.clientEphemeral : t.agentEphemeral;
  if (own.Public() != mine) return std::unexpected(Errc::WeakKey);  // a caller's mistake
  if (own.private_ == nullptr) return std::unexpected(Errc::KeyUsed);
  Secret shared{};
  int rc = crypto_scalarmult(shared.data(), own.private_->data(), peer.data());
  own.Wipe();
  wipeStackBelow();
  // A low-order peer key gives the all-zero secret, which anyone knows.
  if (rc != 0) {
    sodium_memzero(shared.data(), shared.size());
    return std::unexpected(Errc::WeakKey);
  }

  std::array<std::uint8_t, 64> both{};
  crypto_generichash_state h;
  crypto_generichash_init(&h, shared.data(), shared.size(), both.size());
  crypto_generichash_update(&h, reinterpret_cast<const unsigned char*>(kLabel.data()),
                            kLabel.size());
  std::string_view cipher = CipherName(t.cipher);
  auto cipherLen = static_cast<unsigned char>(cipher.size());
  crypto_generichash_update(&h, &cipherLen, 1);
  crypto_generichash_update(&h, reinterpret_cast<const unsigned char*>(cipher.data()),
                            cipher.size());
  crypto_generichash_update(&h, t.clientEphemeral.data(), t.clientEphemeral.size());
  crypto_generichash_update(&h, t.agentEphemeral.data(), t.agentEphemeral.size());
  crypto_generichash_update(&h, t.agentStatic.data(), t.agentStatic.size());
  crypto_generichash_final(&h, both.data(), both.size());
  sodium_memzero(&h, sizeof h);
  sodium_memzero(shared.data(), shared.size());
  wipeStackBelow();

  // The first half seals what the client sends, the second what the agent
  // sends: a record can never open in the direction it came from.
  const std::uint8_t* toAgent = both.data();
  const std::uint8_t* toClient = both.data() + 32;
  const std::uint8_t* sendKey = role == Role::Client ? toAgent : toClient;
  const std::uint8_t* recvKey = role == Role::Client ? toClient : toAgent;
  Keys keys(Sealer(std::make_unique<Sealer::state>(t.cipher, sendKey)),
            Opener(std::make_unique<Opener::state>(t.cipher, recvKey)));
  sodium_memzero(both.data(), both.size());
  return keys;
}

// ---- items -----------------------------------------------------------------

namespace {

void appendHeader(std::string& plaintext, ItemKind kind, std::size_t bodySize) {
  auto n = static_cast<std::uint32_t>(bodySize);
  char head[kItemHeader] = {char(kind), char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  plaintext.append(head, kItemHeader);
}

void appendU32(std::string& out, std::uint32_t v) {
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}

std::uint32_t readU32(std::string_view s) {
  auto b = [&](std::size_t i) { return std::uint32_t(std::uint8_t(s[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// The body of a stream's item is well formed.
bool streamItemFits(ItemKind kind, std::string_view body) {
  if (kind == ItemKind::Window) return body.size() == kWindowBody;
  return body.size() >= kDataHeader && std::uint8_t(body[4]) <= std::uint8_t(Part::Stderr);
}

}  // namespace

void AppendItem(std::string& plaintext, ItemKind kind, std::string_view body) {
  appendHeader(plaintext, kind, body.size());
  plaintext.append(body);
}

void AppendData(std::string& plaintext, std::uint32_t stream, Part part, std::string_view bytes) {
  appendHeader(plaintext, ItemKind::Data, kDataHeader + bytes.size());
  appendU32(plaintext, stream);
  plaintext.push_back(char(part));
  plaintext.append(bytes);
}

void AppendWindow(std::string& plaintext, std::uint32_t stream, std::uint32_t bytes) {
  appendHeader(plaintext, ItemKind::Window, kWindowBody);
  appendU32(plaintext, stream);
  appendU32(plaintext, bytes);
}

std::expected<std::vector<Item>, std::error_code> SplitItems(std::string_view plaintext) {
  std::vector<Item> items;
  std::size_t at = 0;
  while (at < plaintext.size()) {
    if (plaintext.size() - at < kItemHeader) return std::unexpected(Errc::MalformedRecord);
    auto kind = static_cast<ItemKind>(std::uint8_t(plaintext[at]));
    std::uint32_t n = readU32(plaintext.substr(at + 1));
    at += kItemHeader;
    if (kind < ItemKind::Message || kind > ItemKind::Window || n > plaintext.size() - at)
      return std::unexpected(Errc::MalformedRecord);
    std::string_view body = plaintext.substr(at, n);
    if ((kind == ItemKind::Data || kind == ItemKind::Window) && !streamItemFits(kind, body))
      return std::unexpected(Errc::MalformedRecord);
    items.push_back({kind, body});
    at += n;
  }
  if (items.empty()) return std::unexpected(Errc::MalformedRecord);
  return items;
}

void Packer::Add(std::string_view message, const Emit& emit) {
  for (;;) {
    // A record that cannot take even a header and a byte more is full.
    if (cur_.size() + kItemHeader >= kMaxRecordPlaintext) Flush(emit);
    std::size_t room = kMaxRecordPlaintext - cur_.size() - kItemHeader;
    if (message.size() <= room) {
      AppendItem(cur_, ItemKind::Message, message);
      return;
    }
    AppendItem(cur_, ItemKind::MessagePart, message.substr(0, room));
    message.remove_prefix(room);
    Flush(emit);
  }
}

void Packer::AddData(std::uint32_t stream, Part part, std::string_view bytes, const Emit& emit) {
  constexpr std::size_t head = kItemHeader + kDataHeader;
  for (;;) {
    // A piece shorter than a header's worth would cost more than it carries.
    if (cur_.size() + head + std::min<std::size_t>(bytes.size(), kItemHeader) > kMaxRecordPlaintext)
      Flush(emit);
    std::size_t n = std::min(bytes.size(), kMaxRecordPlaintext - cur_.size() - head);
    AppendData(cur_, stream, part, bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (bytes.empty()) return;
    Flush(emit);
  }
}

void Packer::AddItems(std::string&& items, const Emit& emit) {
  if (cur_.size() + items.size() > kMaxRecordPlaintext) Flush(emit);
  if (cur_.empty()) {
    cur_ = std::move(items);
    return;
  }
  cur_ += items;
}

void Packer::Flush(const Emit& emit) {
  if (cur_.empty()) return;
  emit(cur_);
  cur_.clear();
}

std::error_code Joiner::Feed(std::string_view plaintext, std::vector<Event>& out) {
  lastItems_ = 0;
  auto items = SplitItems(plaintext);
  if (!items) return items.error();
  lastItems_ = items->size();
  for (const auto& it : *items) {
    if (wholeOnly_ && (it.kind != ItemKind::Message || inPart_)) return Errc::ItemNotAllowed;
    if (it.kind == ItemKind::Data) {
      out.emplace_back(DataItem{readU32(it.body), Part(std::uint8_t(it.body[4])),
                                std::string(it.body.substr(kDataHeader))});
      continue;
    }
    if (it.kind == ItemKind::Window) {
      out.emplace_back(WindowItem{readU32(it.body), readU32(it.body.substr(4))});
      continue;
    }
    if (!inPart_ && it.kind == ItemKind::Message) {
      if (it.body.size() > max_) return Errc::MessageTooLarge;
      out.emplace_back(std::string(it.body));
      continue;
    }
    if (partial_.size() + it.body.size() > max_) return Errc::MessageTooLarge;
    partial_.append(it.body);
    inPart_ = it.kind == ItemKind::MessagePart;
    if (!inPart_) {
      out.emplace_back(std::move(partial_));
      partial_.clear();
    }
  }
  return {};
}

}  // namespace channel
