// PTY_CREATE, PTY_INPUT, PTY_RESIZE and PTY_STOP over the live terminal
// registry. Terminals belong to the server: these handlers start, attach to,
// feed and stop them, and never tie a terminal's life to a connection.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "audit/audit.h"
#include "base/fsutil.h"
#include "base/strings.h"
#include "config/config.h"
#include "exec/clientenv.h"
#include "jsoncodec/writer.h"
#include "server/conn.h"
#include "server/pty_registry.h"
#include "transport/protocol.h"
#include "transport/wire.h"

namespace server {

namespace tp = transport;

namespace {
// Most bytes one PTY_INPUT may type.
constexpr std::size_t kMaxPTYInput = 4096;

std::string okStatus() { return jsoncodec::StringMap({{"status", "ok"}}); }
}  // namespace

void connState::handlePTYCreate(const Request& r) {
  std::string sessionID, command, dir;
  std::uint16_t cols = 0, rows = 0;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  const bool channel = onChannel();
  jsoncodec::Fields f;
  f.Add("session_id", sessionID)
      .Add("cols", cols)
      .Add("rows", rows)
      .Add("command", command)
      .Add("args", args)
      .Add("dir", dir);
  // Off the channel "env" is an unknown key like any other, and ignored.
  if (channel) f.Add("env", env);
  if (!decodePayload(r, f)) return;
  // Not trimmed: an id of spaces names a terminal like any other.
  if (sessionID.empty())
    return writeError(r.ReqID, ptyError(Refusal::SessionIDRequired, tp::kErrPtyCreate));

  ptyRegistry& terminals = *server_->terminals;
  if (terminals.attachPTY(*this, sessionID)) {
    // The running terminal keeps its size and command; no earlier output is
    // sent (PTY_HISTORY replays it).
    auditLog(audit::type::PtyAttach, r.ReqID, audit::result::OK);
    return writeMessage(tp::kOK, "", r.ReqID, okStatus());
  }

  std::string resolved(base::trimSpace(command));
  if (resolved.empty()) {
    resolved = config::defaultShell();
    args.clear();  // the shell starts without the arguments meant for a command
  }
  std::vector<pty::Option> opts{pty::WithCommand(resolved, args)};
  if (channel) {
    // On the channel a terminal starts in the user's home, as a login does,
    // and takes of the client's variables only those that describe its
    // terminal and language.
    dir = exec::StartDir(dir, base::homeDir());
    opts.push_back(pty::WithEnv(exec::ClientEnv(env)));
  }
  if (!dir.empty()) opts.push_back(pty::WithDir(dir));

  auto created = terminals.createPTY(*this, sessionID, cols, rows, opts);
  if (!created)
    return writeError(r.ReqID,
                      ptyError(created.error().code, tp::kErrPtyCreate, created.error().text));
  auto& [entry, isNew] = *created;
  if (!isNew) {  // another connection started it in the meantime
    auditLog(audit::type::PtyAttach, r.ReqID, audit::result::OK);
    return writeMessage(tp::kOK, "", r.ReqID, okStatus());
  }
  // The start record goes first, so it precedes all output in the history.
  terminals.appendPTYStart(*this, sessionID, resolved, dir, cols, rows);
  if (!terminals.startPTYReader(entry))
    return writeError(r.ReqID, ptyError(Refusal::PTYNoReader, tp::kErrPtyCreate));
  auditLog(audit::type::PtyStart, r.ReqID, audit::result::OK);
  writeMessage(tp::kOK, "", r.ReqID, okStatus());
}

void connState::handlePTYInput(const Request& r) {
  std::string sessionID, data;
  jsoncodec::Fields f;
  f.Add("session_id", sessionID).Add("data", data);
  if (!decodePayload(r, f)) return;
  if (data.size() > kMaxPTYInput)
    return writeError(r.ReqID, ptyError(Refusal::PTYInputTooLarge, tp::kErrPtyInput));
  auto sess = server_->terminals->ptySession(sessionID);
  if (!sess) return writeError(r.ReqID, ptyError(Refusal::PTYNotFound, tp::kErrPtyInput));
  if (auto n = sess->Write(data); !n) writeError(r.ReqID, ptyError(n.error(), tp::kErrPtyInput));
}

bool connState::typePTYInputNow(Request& r) {
  std::string sessionID, data;
  jsoncodec::Fields f;
  f.Add("session_id", sessionID).Add("data", data);
  if (!jsoncodec::DecodeRaw(r.Payload, f) || data.size() > kMaxPTYInput) return false;
  auto sess = server_->terminals->ptySessionNow(sessionID);
  if (!sess || !*sess) return false;  // registry busy, or no such terminal: the answer waits
  std::size_t n = (*sess)->TryWrite(data);
  if (n == data.size()) return true;
  // The terminal took only a part: the rest goes the ordinary way, where a
  // full terminal may be waited for.
  if (n > 0) r.Payload->as_object()["data"] = std::string_view(data).substr(n);
  return false;
}

void connState::handlePTYResize(const Request& r) {
  std::string sessionID;
  std::uint16_t cols = 0, rows = 0;
  jsoncodec::Fields f;
  f.Add("session_id", sessionID).Add("cols", cols).Add("rows", rows);
  if (!decodePayload(r, f)) return;
  auto sess = server_->terminals->ptySession(sessionID);
  if (!sess) return writeError(r.ReqID, ptyError(Refusal::PTYNotFound, tp::kErrPtyResize));
  if (auto ec = sess->Resize(cols, rows)) writeError(r.ReqID, ptyError(ec, tp::kErrPtyResize));
}

void connState::handlePTYStop(const Request& r) {
  std::string sessionID;
  jsoncodec::Fields f;
  f.Add("session_id", sessionID);
  if (!decodePayload(r, f)) return;
  if (base::trimSpace(sessionID).empty())
    return writeError(r.ReqID, ptyError(Refusal::SessionIDRequired, tp::kErrPtyStop));
  if (!server_->terminals->stopPTY(sessionID))
    return writeError(r.ReqID, ptyError(Refusal::PTYNotFound, tp::kErrPtyStop));
  auditLog(audit::type::PtyStop, r.ReqID, audit::result::OK);
  writeMessage(tp::kOK, "", r.ReqID, okStatus());
}

void connState::unsubscribeFromTerminals() { server_->terminals->unsubscribePTY(this); }

}  // namespace server
