// A logged-in conversation with one paired agent: picks the agent from the
// store, connects (sealed for its paired key), logs in with the stored token
// or a PIN, and sends requests whose replies it matches by req_id.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "client/conn.h"
#include "client/store.h"

namespace client {

// The ERROR payload of a reply, when it is one.
struct RemoteError {
  std::string Code, Message;
};
std::optional<RemoteError> ErrorOf(const transport::Message& m);
// A string member of a reply's payload object ("" when absent).
std::string PayloadString(const transport::Message& m, std::string_view key);

// Where and how to reach the agent.
struct Target {
  StoredAgent Agent;
  Endpoint Where;
  // How Where was chosen, for the messages that name it: "--url",
  // "QUILLSTAR_URL", "stored for the agent", "the pairing payload's".
  std::string How;
};

// The agent named by -a (or the only / default one), reached at the first
// of: urlOverride (--url); QUILLSTAR_URL, unless -a names another agent than
// the default one; the address stored for the agent; the payload's.
std::expected<Target, std::error_code> ResolveTarget(Store& store, std::string_view agentName,
                                                     std::string_view urlOverride);

class Session {
 public:
  // Asks for a PIN; empty optional when none can be asked for.
  using PINPrompt = std::function<std::optional<std::string>()>;

  Session(Store& store, Target t) : store_(store), t_(std::move(t)) {}

  // Connects and logs in with the stored token. When there is none, or the
  // agent refuses it, and prompt gives a PIN, logs in with that PIN once and
  // keeps the new token. Errc::LoginRequired / Errc::TokenRefused otherwise.
  std::error_code Open(const PINPrompt& prompt);
  // Connects and checks that the peer is the paired agent, before a PIN is
  // asked for.
  std::error_code Reach();
  // Logs in with a PIN on the connection Reach made (or a new one when that
  // has ended); the token is stored. Errc::WrongPINLockedOut for the wrong
  // PIN that locks the agent's PIN logins.
  std::error_code LoginWithPIN(const std::string& pin);
  // Sends LOGOUT and forgets the token.
  std::error_code Logout();

  // Sends a request and waits for the reply with its req_id; frames for
  // other requests that arrive meanwhile are handed to other (when set).
  std::expected<transport::Message, std::error_code> Call(
      std::string_view type, std::string_view payloadJSON,
      std::chrono::milliseconds timeout = std::chrono::seconds(60),
      const std::function<void(transport::Message&)>& other = {});
  std::string NewReqID();

  Connection& conn() { return *conn_; }
  // Where this session and its connections tell what they do.
  void SetTrace(Trace t) { trace_ = std::move(t); }
  const Trace& trace() const { return trace_; }
  // Bounds the receive buffer of this connection and of every later one
  // (Connection::LimitReceiveBuffer).
  void LimitReceiveBuffer(int bytes);
  const Target& target() const { return t_; }
  // Reconnects and logs in with the token (never asks for a PIN); timeout
  // bounds the connect and the login each.
  std::error_code Reconnect(std::chrono::milliseconds timeout);

 private:
  std::error_code connect(std::chrono::milliseconds timeout);
  std::error_code authPIN(const std::string& pin);
  std::error_code authToken(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  Store& store_;
  Target t_;
  std::unique_ptr<Connection> conn_;
  unsigned long nextID_ = 1;
  std::string idPrefix_ = "q";
  int receiveBuffer_ = 0;  // none: the kernel's own sizing
  Trace trace_;
};

}  // namespace client
