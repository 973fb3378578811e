// The client's failures, each with a fixed text. Commands turn them into the
// one line a user sees; callers compare by identity.
#pragma once

#include <system_error>
#include <type_traits>

namespace client {

enum class Errc {
  NotPaired = 1,   // no agent in the pairing store
  UnknownAgent,    // -a names no paired agent
  AmbiguousAgent,  // several agents, none chosen and no default
  BadPayload,      // pairing payload refused by the checks
  PayloadExpired,  // pairing payload past its expiry
  NoQRCode,        // no QR code found in an image
  BadImage,        // image cannot be read
  StoreFailed,     // the pairing store cannot be read or written
  BadURL,          // --url / QUILLSTAR_URL is not ws://HOST:PORT/PATH
  Unreachable,     // TCP connect or WebSocket handshake failed
  NotPairedAgent,  // the peer's frames do not open with the paired key
  ReplayedFrame,   // a sealed frame came twice, or was the client's own
  ConnectionLost,  // the connection ended or stopped answering
  Timeout,         // no reply in time
  LoginRequired,   // no token stored
  TokenRefused,    // the agent refused the stored token
  WrongPIN,        // ERR_INVALID_AUTH at a PIN login
  LockedOut,       // ERR_LOCKED
  WrongDevice,     // the agent answers for another device id
  AuthFailed,      // ERR_AUTH: the agent could not issue a token
  EmptyPIN,        // nothing typed
  Remote,          // an ERROR reply; the code travels separately
  Protocol,        // a reply of the wrong shape
  // The agent sent a message over the client's bound.
  MessageTooLarge,
  // The server answered, but not as the agent at that path.
  NoAgentAtPath,
  // A pairing payload valid for more than a day.
  PayloadFarExpiry,
  // The fifth wrong PIN in a row: the agent now locks PIN logins.
  WrongPINLockedOut,
  ChannelBroken,   // a record of the channel did not open: altered, dropped, reordered or copied
  ChannelRefused,  // an agent that spoke the channel before answers as one without it
  BadAgentName,    // a name to pair under that is empty, holds a '/' or is not printable
};

const std::error_category& category() noexcept;
inline std::error_code make_error_code(Errc e) noexcept {
  return {static_cast<int>(e), category()};
}

}  // namespace client

template <>
struct std::is_error_code_enum<client::Errc> : std::true_type {};
