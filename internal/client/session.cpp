#include "client/session.h"

#include <cstdlib>

#include "base/fsutil.h"
#include "client/errors.h"
#include "jsoncodec/writer.h"
#include "transport/protocol.h"

namespace client {

namespace tp = transport;

std::optional<RemoteError> ErrorOf(const tp::Message& m) {
  if (m.Type != tp::kError) return std::nullopt;
  RemoteError e;
  if (m.Payload) {
    jsoncodec::Fields f;
    f.Add("code", e.Code).Add("message", e.Message);
    f.Decode(*m.Payload);
  }
  return e;
}

std::string PayloadString(const tp::Message& m, std::string_view key) {
  if (!m.Payload || !m.Payload->is_object()) return {};
  auto* v = m.Payload->as_object().if_contains(key);
  if (!v || !v->is_string()) return {};
  return jsoncodec::StringOf(v->as_string());
}

std::expected<Target, std::error_code> ResolveTarget(Store& store, std::string_view agentName,
                                                     std::string_view urlOverride) {
  auto agent = store.Pick(agentName);
  if (!agent) return std::unexpected(agent.error());
  Target t{.Agent = std::move(*agent), .Where = {}, .How = "--url"};
  std::string url(urlOverride);
  if (const char* env = std::getenv("QUILLSTAR_URL"); url.empty() && env && *env) {
    // One address in the environment is for the agent used without -a: it
    // must not send a request meant for another agent there.
    auto picked = agentName.empty() ? t.Agent.Name : std::string();
    if (picked.empty())
      if (auto def = store.Pick(""); def) picked = def->Name;
    if (picked == t.Agent.Name) {
      url = env;
      t.How = "QUILLSTAR_URL";
    }
  }
  if (url.empty() && !t.Agent.URL.empty()) {
    url = t.Agent.URL;
    t.How = "stored for the agent";
  }
  if (url.empty()) {
    const auto& p = t.Agent.Payload;
    t.Where = Endpoint{.host = p.LocalIP, .port = p.Port, .path = "/ws"};
    t.How = "the pairing payload's";
  } else {
    auto ep = ParseURL(url);
    if (!ep) return std::unexpected(ep.error());
    t.Where = *ep;
  }
  return t;
}

void Session::LimitReceiveBuffer(int bytes) {
  receiveBuffer_ = bytes;
  if (conn_) conn_->LimitReceiveBuffer(bytes);
}

std::string Session::NewReqID() { return idPrefix_ + std::to_string(nextID_++); }

std::error_code Session::connect(std::chrono::milliseconds timeout) {
  auto key = crypto::ParsePublicKeyHex(t_.Agent.Payload.PublicKey);
  if (!key) return make_error_code(Errc::NotPairedAgent);
  conn_.reset();
  auto c = Connection::Open(
      t_.Where, *key,
      {.connectTimeout = timeout, .requireChannel = t_.Agent.Channel, .trace = trace_});
  if (!c) return c.error();
  conn_ = std::move(*c);
  if (receiveBuffer_ > 0) conn_->LimitReceiveBuffer(receiveBuffer_);
  // Request ids of a connection are not guessable from another's.
  idPrefix_ = "q" + base::randomHex(6) + "-";
  if (conn_->Channel() && !t_.Agent.Channel) {
    // Remembered so that no one on the way can later talk the client out of
    // it; a store that cannot be written leaves that for the next time.
    if (!store_.SetChannel(t_.Agent.Name)) t_.Agent.Channel = true;
  }
  return {};
}

std::expected<tp::Message, std::error_code> Session::Call(
    std::string_view type, std::string_view payloadJSON, std::chrono::milliseconds timeout,
    const std::function<void(tp::Message&)>& other) {
  std::string id = NewReqID();
  if (auto ec = conn_->SendMessage(type, t_.Agent.Payload.DeviceID, id, payloadJSON))
    return std::unexpected(ec);
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(make_error_code(Errc::Timeout));
    auto m = conn_->Next(left);
    if (!m) return std::unexpected(m.error());
    if (m->ReqID == id && m->Type != tp::kExecOutput && m->Type != tp::kPtyOutput)
      return std::move(*m);
    if (other) other(*m);
  }
}

std::error_code Session::authToken(std::chrono::milliseconds timeout) {
  const auto started = std::chrono::steady_clock::now();
  jsoncodec::Writer w;
  w.BeginObject().Field("token", t_.Agent.Token).EndObject();
  auto r = Call(tp::kAuth, w.str(), timeout);
  if (!r) return r.error();
  if (ErrorOf(*r)) {
    trace_.Tell(kTraceSteps, "the agent refused the session token");
    return make_error_code(Errc::TokenRefused);
  }
  trace_.Tell(kTraceSteps, "logged in with the session token" + TookSince(started));
  return {};
}

std::error_code Session::authPIN(const std::string& pin) {
  const auto started = std::chrono::steady_clock::now();
  jsoncodec::Writer w;
  w.BeginObject().Field("pin", pin).EndObject();
  auto r = Call(tp::kAuth, w.str(), std::chrono::seconds(30));
  if (!r) return r.error();
  if (auto e = ErrorOf(*r)) {
    if (e->Code == tp::kErrLocked) return make_error_code(Errc::LockedOut);
    if (e->Code == tp::kErrAuth) return make_error_code(Errc::AuthFailed);
    // The agent answers a wrong PIN and a foreign device id alike; its PONG
    // names the device it is, which tells them apart.
    auto pong = Call(tp::kPing, "", std::chrono::seconds(10));
    if (pong && pong->DeviceID != t_.Agent.Payload.DeviceID)
      return make_error_code(Errc::WrongDevice);
    auto n = store_.CountWrongPIN(t_.Agent.Name);
    return make_error_code(n && *n == kPINsBeforeLock ? Errc::WrongPINLockedOut : Errc::WrongPIN);
  }
  std::string token = PayloadString(*r, "token");
  if (token.empty()) return make_error_code(Errc::Protocol);
  trace_.Tell(kTraceSteps, "logged in with the PIN" + TookSince(started));
  t_.Agent.Token = token;
  return store_.SetToken(t_.Agent.Name, token);
}

std::error_code Session::Reach() {
  if (auto ec = connect(std::chrono::seconds(10))) return ec;
  // Only the paired agent can open the PING and seal its PONG.
  auto pong = Call(tp::kPing, "", std::chrono::seconds(30));
  return pong ? std::error_code() : pong.error();
}

std::error_code Session::LoginWithPIN(const std::string& pin) {
  if (pin.find_first_not_of(" \t\r\n") == std::string::npos) return make_error_code(Errc::EmptyPIN);
  if (conn_) {
    // Reached before the PIN was asked for; the agent may have closed the
    // connection while the user typed.
    auto ec = authPIN(pin);
    if (ec != Errc::ConnectionLost) return ec;
  }
  if (auto ec = connect(std::chrono::seconds(10))) return ec;
  return authPIN(pin);
}

std::error_code Session::Open(const PINPrompt& prompt) {
  if (auto ec = connect(std::chrono::seconds(10))) return ec;
  std::error_code ec = make_error_code(Errc::LoginRequired);
  if (!t_.Agent.Token.empty()) {
    ec = authToken();
    if (ec != Errc::TokenRefused) return ec;
  }
  std::optional<std::string> pin = prompt ? prompt() : std::nullopt;
  if (!pin) return ec;
  if (pin->find_first_not_of(" \t\r\n") == std::string::npos)
    return make_error_code(Errc::EmptyPIN);
  return authPIN(*pin);
}

std::error_code Session::Reconnect(std::chrono::milliseconds timeout) {
  if (auto ec = connect(timeout)) return ec;
  if (t_.Agent.Token.empty()) return make_error_code(Errc::LoginRequired);
  return authToken(timeout);
}

std::error_code Session::Logout() {
  if (auto ec = connect(std::chrono::seconds(10))) return ec;
  if (!t_.Agent.Token.empty()) {
    // Logging in with the token first lets LOGOUT revoke it; a token the
    // agent already refuses needs no revoking.
    if (auto ec = authToken(); !ec) {
      auto r = Call(tp::kLogout, "", std::chrono::seconds(30));
      if (!r) return r.error();
    } else if (ec != Errc::TokenRefused) {
      return ec;
    }
  }
  return store_.SetToken(t_.Agent.Name, "");
}

}  // namespace client
