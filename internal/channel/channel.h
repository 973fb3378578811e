// The channel between our client and our agent: a handshake of fresh
// X25519 keys on each connection, then records sealed with an AEAD under
// one key per direction and a nonce that counts the records.
//
// Where it sits: the handshake itself travels as one sealed request and one
// sealed reply of the long-term box (so only the holder of the agent's key
// can answer it); every message after the reply is one record. A record
// opens only with the next counter of its direction, so a copy, a reordered
// or dropped record, a record sent back to its sealer or one from another
// connection fails to open, and the caller ends the connection. Keys live
// only in memory and are wiped when their owner goes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "crypto/crypto.h"

namespace channel {

enum class Errc {
  BadHello = 1,        // "invalid channel request"
  BadWelcome,          // "invalid channel reply"
  UnsupportedVersion,  // "unsupported channel version"
  NoCommonCipher,      // "no common channel cipher"
  WeakKey,             // "invalid channel key"
  RecordTooLarge,      // "channel record too large"
  RecordRejected,      // "channel record rejected"
  CounterExhausted,    // "channel counter exhausted"
  MalformedRecord,     // "malformed channel record"
  MessageTooLarge,     // "channel message too large"
  ItemNotAllowed,      // "channel item not allowed"
  BadDescription,      // "invalid agent description"
  KeyUsed,             // "channel key already used"
};
const std::error_category& category() noexcept;
inline std::error_code make_error_code(Errc e) noexcept { return {int(e), category()}; }

// The one version this build speaks; a request for any other is refused.
inline constexpr int kVersion = 1;

// The largest plaintext a record may carry. A peer's record larger than this
// is refused before any work is done on it: it bounds what one record can
// make the receiver hold.
inline constexpr std::size_t kMaxRecordPlaintext = 1 << 20;
// The authenticator each record adds to its plaintext.
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMaxRecord = kMaxRecordPlaintext + kTagSize;

// The AEAD of a channel. AES-256-GCM only where the processor has the
// instructions for it; ChaCha20-Poly1305 everywhere.
enum class Cipher { Aes256Gcm, ChaCha20Poly1305 };
std::string_view CipherName(Cipher c);
std::optional<Cipher> ParseCipher(std::string_view name);
// What this machine can use, most preferred first.
std::vector<Cipher> SupportedCiphers();

using Secret = std::array<std::uint8_t, 32>;

// A fresh X25519 key pair. The private half lives in memory of its own
// that libsodium guards (locked out of swap, between guard pages); it is
// used where it lives and never copied out, and the memory is wiped when
// the key is used up (Keys::Derive) or goes.
class Ephemeral {
 public:
  static Ephemeral Generate();
  // A pair the caller has made already (a test client that seals with it
  // too): the private half is copied into guarded memory of its own.
  static Ephemeral Of(const crypto::KeyPair& pair);
  Ephemeral(Ephemeral&& other) noexcept;
  Ephemeral& operator=(Ephemeral&& other) noexcept;
  Ephemeral(const Ephemeral&) = delete;
  Ephemeral& operator=(const Ephemeral&) = delete;
  ~Ephemeral();

  const crypto::Key& Public() const { return public_; }
  // The box between this pair and peerPublic, for the sealed frames before
  // the switch. Errc::KeyUsed once the private half is gone; the box's own
  // errors (a peer key of small order).
  std::expected<crypto::BoxKey, std::error_code> Box(const crypto::Key& peerPublic) const;
  // Forgets the private half now (it is also forgotten on destruction).
  void Wipe();

 private:
  friend class Keys;
  Ephemeral() = default;
  crypto::Key public_{};
  crypto::Key* private_ = nullptr;  // in sodium_malloc's memory; none once wiped
};

// One direction of a channel: the sealer of one side pairs with the opener
// of the other. Each keeps its own counter, so neither needs a lock of the
// other; a caller that seals from several threads serialises its calls.
class Sealer {
 public:
  Sealer(Sealer&&) noexcept;
  Sealer& operator=(Sealer&&) noexcept;
  ~Sealer();
  // Appends the record of plaintext to out. Fails (and appends nothing)
  // when the plaintext is over kMaxRecordPlaintext or the counter is spent.
  std::error_code SealAppend(std::string_view plaintext, std::string& out);
  std::uint64_t Counter() const { return counter_; }

 private:
  friend class Keys;
  struct state;
  explicit Sealer(std::unique_ptr<state> s);
  std::unique_ptr<state> s_;
  std::uint64_t counter_ = 0;
};

class Opener {
 public:
  Opener(Opener&&) noexcept;
  Opener& operator=(Opener&&) noexcept;
  ~Opener();
  // The plaintext of the next record, or RecordRejected when it is not the
  // next record of this direction sealed with this key (which the caller
  // answers by ending the connection: the counter does not move, and a
  // channel whose record was refused is not used again).
  std::expected<std::string, std::error_code> Open(std::string_view record);
  std::uint64_t Counter() const { return counter_; }

 private:
  friend class Keys;
  struct state;
  explicit Opener(std::unique_ptr<state> s);
  std::unique_ptr<state> s_;
  std::uint64_t counter_ = 0;
};

// What both sides bind their keys to: the two fresh keys, the agent's
// long-term key (whose box carried the reply) and the cipher agreed on.
struct Transcript {
  crypto::Key clientEphemeral{};
  crypto::Key agentEphemeral{};
  crypto::Key agentStatic{};
  Cipher cipher = Cipher::ChaCha20Poly1305;
};

enum class Role { Client, Agent };

// The two directions of one connection.
class Keys {
 public:
  // X25519 of own (whose private half is then wiped) with the other side's
  // ephemeral key, then a BLAKE2b key derivation over the transcript: one
  // key for each direction. Fails with WeakKey when the peer's key gives
  // no usable secret, KeyUsed when own's private half is gone.
  static std::expected<Keys, std::error_code> Derive(Role role, Ephemeral& own,
                                                     const Transcript& t);
  Sealer send;
  Opener receive;

 private:
  Keys(Sealer s, Opener o) : send(std::move(s)), receive(std::move(o)) {}
};

// ---- the contents of a record ----------------------------------------

// A record carries one or more items: a kind byte, a 4-byte big-endian
// length and that many bytes. Several messages written at once travel in
// one record and cost one seal; a message larger than a record travels in
// pieces over several.
enum class ItemKind : std::uint8_t {
  Message = 1,      // one protocol message as JSON, or the last piece of one
  MessagePart = 2,  // a piece of a message whose rest follows
  Data = 3,         // bytes of one part of a request's stream; none is that part's end
  Window = 4,       // the agent lets the client send more input of a stream
};
inline constexpr std::size_t kItemHeader = 5;

void AppendItem(std::string& plaintext, ItemKind kind, std::string_view body);

// ---- byte streams ----
// A request with a byte stream names a nonzero stream id of the client's
// choosing; Data items carry its bytes, each part in order, and a Data item
// without bytes ends its part.
enum class Part : std::uint8_t {
  Input = 0,   // client to agent: a command's stdin, a file's content
  Output = 1,  // agent to client: stdout, a file's content
  Stderr = 2,  // agent to client
};
// A Data item's body starts with the stream id (4 bytes, big-endian) and the
// part (1 byte); a Window item's body is the stream id and a byte count.
inline constexpr std::size_t kDataHeader = 5;
inline constexpr std::size_t kWindowBody = 8;
// The most bytes one Data item can carry: it alone fills a record.
inline constexpr std::size_t kMaxDataBytes = kMaxRecordPlaintext - kItemHeader - kDataHeader;
// The input a client may send of a stream before the agent grants more:
// what the agent is ready to hold for one stream.
inline constexpr std::size_t kStreamWindow = 1 << 20;

// Appends one Data item; bytes must be at most kMaxDataBytes.
void AppendData(std::string& plaintext, std::uint32_t stream, Part part, std::string_view bytes);
void AppendWindow(std::string& plaintext, std::uint32_t stream, std::uint32_t bytes);

// What the records of a peer give, in the order sent.
struct DataItem {
  std::uint32_t stream = 0;
  Part part = Part::Input;
  std::string bytes;  // empty: the end of this part
};
struct WindowItem {
  std::uint32_t stream = 0;
  std::uint32_t bytes = 0;
};
// A whole message (its JSON), or a stream's item.
using Event = std::variant<std::string, DataItem, WindowItem>;

struct Item {
  ItemKind kind;
  std::string_view body;  // points into the record's plaintext
};
// The items of an opened record, in order; MalformedRecord when the lengths
// do not tile the record exactly, a kind is unknown, a Data or Window item's
// body is too short (or a Window's too long), a part is unknown, or there is
// no item.
std::expected<std::vector<Item>, std::error_code> SplitItems(std::string_view plaintext);

// Packs messages, in order, into record plaintexts of at most
// kMaxRecordPlaintext bytes. emit is called with each record that is full;
// it may take the string's contents.
class Packer {
 public:
  using Emit = std::function<void(std::string& plaintext)>;
  void Add(std::string_view message, const Emit& emit);
  // Adds the bytes of a stream's part as Data items, cut across records
  // where they do not fit; empty bytes add the part's end.
  void AddData(std::uint32_t stream, Part part, std::string_view bytes, const Emit& emit);
  // Adds items encoded already (AppendData, AppendWindow; at most
  // kMaxRecordPlaintext bytes, none cut): into the record being gathered
  // when they fit, else they start the next record, taken without a copy.
  void AddItems(std::string&& items, const Emit& emit);
  // Emits what is gathered, if anything.
  void Flush(const Emit& emit);

 private:
  std::string cur_;
};

// Joins the items of a peer's records into whole messages, and refuses a
// message that grows past its bound before it is whole. Stream items are
// given out as they come, between the messages around them.
class Joiner {
 public:
  explicit Joiner(std::size_t maxMessage) : max_(maxMessage) {}
  void SetMaxMessage(std::size_t maxMessage) { max_ = maxMessage; }
  // With whole set, a record may hold whole messages only: any other item
  // (a stream's, a piece of a message, or the end of one begun before) is
  // refused with ItemNotAllowed. For a peer that has not logged in: streams
  // mean nothing to it, and its messages, bounded far below a record, never
  // need cutting.
  void SetWholeMessagesOnly(bool whole) { wholeOnly_ = whole; }
  // Appends what the record gives to out: the messages it completes and its
  // stream items, in order. MalformedRecord, MessageTooLarge or
  // ItemNotAllowed end the channel (out may then hold part of the record).
  std::error_code Feed(std::string_view plaintext, std::vector<Event>& out);
  // The items of the last record fed (none when it did not split), what
  // the record costs its receiver beside its bytes.
  std::size_t LastItems() const { return lastItems_; }

 private:
  std::size_t max_;
  std::string partial_;
  bool inPart_ = false;
  bool wholeOnly_ = false;
  std::size_t lastItems_ = 0;
};

// ---- the handshake -----------------------------------------------------

// What an agent may offer beyond records of messages; the client uses a
// feature only when the agent's description names it.
namespace capability {
inline constexpr std::string_view kRun = "run";               // RUN with byte streams
inline constexpr std::string_view kFiles = "files";           // FILE_GET and FILE_PUT
inline constexpr std::string_view kPtyExit = "pty-exit";      // PTY_EXIT when a terminal ends
inline constexpr std::string_view kClientEnv = "client-env";  // "env" of RUN and PTY_CREATE
inline constexpr std::string_view kHome = "home";  // commands and terminals start in the home
// A running terminal's PTY_HISTORY reply comes between two of its pieces:
// every piece before it is in it, none after it.
inline constexpr std::string_view kHistoryInOrder = "history-in-order";
// RUN's "shell": the command is a line for the user's shell; and every RUN
// gets the PATH of the user's login.
inline constexpr std::string_view kShellLine = "shell-line";
}  // namespace capability

// The request's payload: the version and the ciphers the client can use,
// most preferred first.
struct Hello {
  int version = kVersion;
  std::vector<std::string> ciphers;
};
std::string EncodeHello(const Hello& h);
std::expected<Hello, std::error_code> DecodeHello(std::string_view payload);

// The reply's payload: only what the keys need. It is sent before login,
// to anyone who holds the agent's public key (every pairing code shows
// it), so it tells nothing of the agent.
struct Welcome {
  int version = kVersion;
  std::string cipher;
  crypto::Key key{};  // the agent's ephemeral public key
};
std::string EncodeWelcome(const Welcome& w);
std::expected<Welcome, std::error_code> DecodeWelcome(std::string_view payload);

// What the client should know of the agent it reached, told on the channel
// only, right after a login succeeds: in the record of the login's reply,
// after it.
struct Description {
  std::string agentVersion;
  std::string home;
  std::string shell;
  std::vector<std::string> capabilities;
};
std::string EncodeDescription(const Description& d);
// BadDescription when the payload is not one.
std::expected<Description, std::error_code> DecodeDescription(std::string_view payload);

// The agent's side: checks the request, chooses the cipher (the client's
// first that this machine has) and makes its key pair; the welcome to send
// and the keys exist at once.
struct Accepted {
  Welcome welcome;
  Keys keys;
};
std::expected<Accepted, std::error_code> Accept(std::string_view helloPayload,
                                                const crypto::Key& clientEphemeral,
                                                const crypto::Key& agentStatic);

// The client's side: the request to send and, from the reply, the keys.
class Initiator {
 public:
  // own is the connection's fresh key pair, which also sealed the request.
  explicit Initiator(Ephemeral own);
  std::string HelloPayload() const;
  // The reply's payload, opened with the agent's long-term key. Fails when
  // the reply does not fit the request (another version, a cipher not
  // offered, a weak key).
  std::expected<std::pair<Welcome, Keys>, std::error_code> Finish(std::string_view welcomePayload,
                                                                  const crypto::Key& agentStatic);

 private:
  Ephemeral own_;
  std::vector<Cipher> offered_;
};

}  // namespace channel

template <>
struct std::is_error_code_enum<channel::Errc> : std::true_type {};
