// AUTH and LOGOUT: PIN login with the lockout limiter, token login, and
// revocation.
#include <cstdlib>

#include "base/fsutil.h"
#include "base/logline.h"
#include "config/config.h"
#include "jsoncodec/writer.h"
#include "server/server.h"
#include "transport/protocol.h"

namespace server {

namespace tp = transport;
namespace ev = audit::type;
namespace res = audit::result;

void connState::handleAuth(const Request& r) {
  std::string pin, token;
  {
    // A payload that does not decode is not refused: what could not be read
    // stays empty, so unparsable JSON counts as an attempt with an empty PIN.
    jsoncodec::Fields f;
    f.Add("pin", pin).Add("token", token);
    if (r.Payload) (void)f.Decode(*r.Payload);
  }
  auto fail = [&](std::string_view code) { writeError(r.ReqID, code, tp::kMsgAuthFailed); };
  if (!loginNotReplayed(r)) return;

  if (!token.empty()) {
    if (server_->auth->ValidateToken(token)) {
      if (!rememberLogin(r)) return;
      token_ = config::trimSpace(token);
      setAuthed(true);
      auditLog(ev::AuthSuccess, r.ReqID, res::Token);
      writePayload(tp::kOK, "", r.ReqID, jsoncodec::StringMap({{"status", "ok"}}));
      return;
    }
    if (config::trimSpace(pin).empty()) {
      auditLog(ev::AuthFailed, r.ReqID, res::InvalidToken);
      fail(tp::kErrInvalidAuth);
      return;
    }
  }

  std::string key = config::trimSpace(r.DeviceID);
  if (key.empty()) key = server_->cfg.DeviceID;
  if (key != server_->cfg.DeviceID) {
    auditLog(ev::AuthFailed, r.ReqID, res::WrongDevice);
    fail(tp::kErrInvalidAuth);
    return;
  }
  if (server_->rateLimiter->IsLocked(key)) {
    auditLog(ev::Lockout, r.ReqID, res::Locked);
    fail(tp::kErrLocked);
    return;
  }
  if (server_->auth->VerifyPIN(pin, server_->pinHash)) {
    server_->rateLimiter->RecordFailure(key);
    auditLog(ev::AuthFailed, r.ReqID, res::InvalidPin);
    fail(tp::kErrInvalidAuth);
    return;
  }
  if (!rememberLogin(r)) return;
  server_->rateLimiter->RecordSuccess(key);
  auto issued = server_->auth->IssueToken(key);
  if (!issued) {
    fail(tp::kErrAuth);
    return;
  }
  token_ = *issued;
  setAuthed(true);
  auditLog(ev::AuthSuccess, r.ReqID, res::Pin);
  writePayload(tp::kOK, "", r.ReqID, jsoncodec::StringMap({{"token", *issued}}));
}

void connState::handleLogout(const Request& r) {
  unsubscribeFromTerminals();
  if (!token_.empty()) {
    server_->auth->RevokeToken(token_);
    auditLog(ev::TokenRevoked, r.ReqID, res::OK);
  }
  token_.clear();
  authed_ = false;
  auditLog(ev::Logout, r.ReqID, res::OK);
  writePayload(tp::kOK, "", r.ReqID, jsoncodec::StringMap({{"status", "logged_out"}}));
}

std::string loadPINHash() {
  std::string path;
  if (const char* p = std::getenv("QUILLSTAR_PIN_HASH_FILE"); p && *p) {
    path = p;
  } else {
    path = config::defaultStatePath("pin.hash");
  }
  auto content = base::readFile(path);
  if (!content) {
    base::logLine("WARNING: no PIN hash file found; run PIN setup before password login");
    return {};
  }
  return config::trimSpace(*content);
}

}  // namespace server
