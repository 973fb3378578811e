// AUTH and LOGOUT: PIN login with the lockout limiter, token login, and
// revocation.
#include "audit/audit.h"
#include "auth/auth.h"
#include "auth/ratelimit.h"
#include "base/logline.h"
#include "base/strings.h"
#include "jsoncodec/writer.h"
#include "server/conn.h"
#include "transport/protocol.h"

namespace server {

namespace tp = transport;
namespace ev = audit::type;
namespace res = audit::result;

// Failed AUTH requests a connection that has not logged in may make; the
// next one is not looked at and ends the connection. Every failure writes an
// audit line and may cost a bcrypt check, so without a bound one connection
// could fill the disk or hold a core before it ever logs in. Five matches the
// lockout threshold: a client that is not guessing never needs more.
constexpr int kMaxFailedAuthsUnauthed = 5;

void connState::handleAuth(const Request& r) {
  if (!authed_ && failedAuthsUnauthed_ >= kMaxFailedAuthsUnauthed) {
    closeSocket();  // no reply and no audit line: this is where the flood stops
    return;
  }
  std::string pin, token;
  {
    // A payload that does not decode is not refused: what could not be read
    // stays empty, so unparsable JSON counts as an attempt with an empty PIN.
    jsoncodec::Fields f;
    f.Add("pin", pin).Add("token", token);
    if (r.Payload) (void)f.Decode(*r.Payload);
  }
  auto counted = [&] {
    if (!authed_) ++failedAuthsUnauthed_;  // a logged-in connection keeps its login
  };
  auto fail = [&](std::error_code ec) {
    counted();
    writeError(r.ReqID, authError(ec));
  };
  // A sealed login seen before (recorded and sent again) is refused whatever
  // it holds; the helpers answer it themselves.
  if (!loginNotReplayed(r)) return counted();

  if (!token.empty()) {
    auto valid = server_->auth->ValidateToken(token);
    if (valid) {
      if (!rememberLogin(r)) return counted();
      token_ = base::trimSpace(token);
      setAuthed(true);
      failedAuthsUnauthed_ = 0;
      auditLog(ev::AuthSuccess, r.ReqID, res::Token);
      writeLoginReply(r.ReqID, jsoncodec::StringMap({{"status", "ok"}}));
      return;
    }
    if (base::trimSpace(pin).empty()) {
      auditLog(ev::AuthFailed, r.ReqID, res::InvalidToken);
      fail(valid.error());
      return;
    }
  }

  std::string key(base::trimSpace(r.DeviceID));
  if (key.empty()) key = server_->cfg.DeviceID;
  if (key != server_->cfg.DeviceID) {
    auditLog(ev::AuthFailed, r.ReqID, res::WrongDevice);
    fail(auth::Errc::WrongDevice);
    return;
  }
  // The lock check, the bcrypt check and its count are one step per device,
  // so parallel guesses cannot all slip past the check before any is counted.
  // Audit only after the step: the device's attempt lock is never held while
  // the logger's lock is taken.
  using Attempt = auth::RateLimiter::AttemptResult;
  const Attempt outcome = server_->rateLimiter->Attempt(
      key, [&] { return !server_->auth->PINError(pin, server_->pinHash); });
  if (outcome == Attempt::Locked) {
    auditLog(ev::Lockout, r.ReqID, res::Locked);
    fail(Refusal::DeviceLocked);
    return;
  }
  if (outcome == Attempt::Failed) {
    auditLog(ev::AuthFailed, r.ReqID, res::InvalidPin);
    fail(auth::Errc::InvalidPIN);
    return;
  }
  if (!rememberLogin(r)) return counted();
  auto issued = server_->auth->IssueToken(key);
  if (!issued) {
    fail(Refusal::TokenNotIssued);
    return;
  }
  token_ = *issued;
  setAuthed(true);
  failedAuthsUnauthed_ = 0;
  auditLog(ev::AuthSuccess, r.ReqID, res::Pin);
  writeLoginReply(r.ReqID, jsoncodec::StringMap({{"token", *issued}}));
}

void connState::handleLogout(const Request& r) {
  unsubscribeFromTerminals();
  if (!token_.empty()) {
    // A revocation that cannot be stored still holds until the agent ends;
    // whoever runs the agent has to know that a restart would lift it.
    if (auto ec = server_->auth->RevokeToken(token_))
      base::logLine("WARNING: failed to store token revocation: " + ec.message());
    auditLog(ev::TokenRevoked, r.ReqID, res::OK);
  }
  token_.clear();
  setAuthed(false);
  auditLog(ev::Logout, r.ReqID, res::OK);
  writeMessage(tp::kOK, "", r.ReqID, jsoncodec::StringMap({{"status", "logged_out"}}));
}

}  // namespace server
