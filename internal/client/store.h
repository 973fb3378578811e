// The pairing store: the agents the client is paired with (their keys,
// addresses and session tokens), under $XDG_CONFIG_HOME/quillstar (default
// ~/.config/quillstar). The folder is 0700, every file 0600 and replaced in
// one rename; a lock file serialises the read-modify-write of concurrent
// clients. The client keeps no key of its own: each connection makes one.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "qr/qr.h"

namespace client {

// One paired agent: its pairing payload and the session token of the last
// login (empty when logged out).
struct StoredAgent {
  std::string Name;
  qr::PairingPayload Payload;
  std::string Token;
  // Wrong PINs in a row that this client was told of since its last PIN
  // login: the agent does not say when a wrong PIN locks it.
  int WrongPINs = 0;
  // The agent spoke the channel of fresh keys once: from then on an answer
  // without it is refused, for it can only come from an older agent that
  // was paired again, or from someone on the way.
  bool Channel = false;
  // The address to reach the agent at (ws://HOST:PORT/PATH) in place of the
  // payload's: given at pairing or set later; empty uses the payload's.
  std::string URL;
};

// The agent locks PIN logins after this many wrong PINs in a row.
inline constexpr int kPINsBeforeLock = 5;
// Longest validity of a pairing payload taken.
inline constexpr std::chrono::hours kMaxPairingValidity{24};

// Parses a pairing payload's JSON; Errc::BadPayload when it is not the
// document (wrong JSON or member types).
std::expected<qr::PairingPayload, std::error_code> ParsePairingPayload(std::string_view json);

// The agent's own rules (required fields, key, port, relay URL scheme),
// Errc::PayloadExpired when now is at or after the expiry,
// Errc::PayloadFarExpiry when the expiry is more than a day ahead, and
// Errc::BadPayload for text fields with control characters.
std::error_code CheckPairingPayload(const qr::PairingPayload& p, qr::Time now);

class Store {
 public:
  // The folder from XDG_CONFIG_HOME, else HOME/.config.
  static std::string DefaultDir();
  explicit Store(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }

  // Adds or replaces the agent under its name; the first agent becomes the
  // default, and so does this one when makeDefault is set.
  std::error_code Add(const StoredAgent& a, bool makeDefault);
  // Errc::UnknownAgent when no agent has that name.
  std::error_code Remove(std::string_view name);
  std::expected<std::map<std::string, StoredAgent>, std::error_code> List(std::string* defaultName);
  // The named agent, or the only one, or the default one.
  std::expected<StoredAgent, std::error_code> Pick(std::string_view name);
  // Stores (or with an empty token forgets) the token of the named agent.
  // A non-empty token also clears the count of wrong PINs.
  std::error_code SetToken(std::string_view name, std::string_view token);
  // Counts one more wrong PIN of the named agent; the count, 1 to
  // kPINsBeforeLock.
  std::expected<int, std::error_code> CountWrongPIN(std::string_view name);
  // Notes that the agent spoke the channel.
  std::error_code SetChannel(std::string_view name);
  // Stores the named agent's address (an empty url goes back to the
  // payload's); Errc::BadURL for one ParseURL refuses.
  std::error_code SetURL(std::string_view name, std::string_view url);

 private:
  struct data {
    std::string defaultName;
    std::map<std::string, StoredAgent> agents;
  };
  std::expected<data, std::error_code> loadLocked();
  std::error_code saveLocked(const data& d);
  // Changes the named agent's entry under the store's lock and saves it,
  // unless change returns false (nothing changed). UnknownAgent when the
  // store has no such agent.
  std::error_code updateAgent(std::string_view name,
                              const std::function<bool(StoredAgent&)>& change);
  std::error_code ensureDir();
  std::string agentsPath() const { return dir_ + "/agents.json"; }

  std::string dir_;
};

// Pairs with the agent of a parsed payload: checks it (CheckPairingPayload
// at now) and the name it is kept under (without one, the payload's device
// id; Errc::BadAgentName for a name that is empty, holds a '/' or is not
// printable) and the address to keep for it (url, when not empty;
// Errc::BadURL), then adds it to the store (Store::Add). The agent as stored.
std::expected<StoredAgent, std::error_code> Pair(Store& store, const qr::PairingPayload& p,
                                                 const std::optional<std::string>& name,
                                                 bool makeDefault, qr::Time now,
                                                 std::string_view url = {});

}  // namespace client
