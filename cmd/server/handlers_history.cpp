// PTY_LIST, PTY_HISTORY and PTY_DELETE over the terminal history store. They
// work on stored histories only and never change a running terminal (on the
// channel, a running terminal's reader reads its history for the request).
// Every store failure reaches the client as one fixed text.
#include <new>
#include <string>
#include <system_error>

#include "audit/audit.h"
#include "base/strings.h"
#include "jsoncodec/timefmt.h"
#include "jsoncodec/writer.h"
#include "server/conn.h"
#include "server/pty_registry.h"
#include "sessionhistory/store.h"
#include "transport/protocol.h"
#include "transport/wire.h"

namespace server {

namespace tp = transport;

namespace {
std::string okStatus() { return jsoncodec::StringMap({{"status", "ok"}}); }
}  // namespace

void connState::handlePTYList(const Request& r) {
  if (r.Payload) {  // any object or null; members are ignored
    jsoncodec::Fields none;
    if (!decodePayload(r, none)) return;
  }
  tp::PTYListPayload out;
  if (!server_->ptyHistory) return writeMessage(tp::kPtyList, "", r.ReqID, tp::Encode(out));
  auto sessions = server_->ptyHistory->List();
  if (!sessions) {
    auditLog(audit::type::PtyList, r.ReqID, audit::result::Error);
    return writeError(r.ReqID, historyError(sessions.error(), tp::kErrPtyList));
  }
  out.Sessions.reserve(sessions->size());
  for (auto& s : *sessions) {
    out.Sessions.push_back({std::move(s.SessionID), std::move(s.Title),
                            jsoncodec::FormatTimeUTC(s.UpdatedAt), s.Bytes});
  }
  auditLog(audit::type::PtyList, r.ReqID, audit::result::OK);
  writeMessage(tp::kPtyList, "", r.ReqID, tp::Encode(out));
}

void connState::handlePTYHistory(const Request& r) {
  std::string sessionID;
  jsoncodec::Fields f;
  f.Add("session_id", sessionID);
  if (!decodePayload(r, f)) return;
  if (base::trimSpace(sessionID).empty())
    return writeError(r.ReqID, historyError(Refusal::SessionIDRequired, tp::kErrPtyHistory));
  // On the channel the history of a running terminal is read by its reader
  // between two pieces, so that the client knows every piece it got before
  // the reply is in it and every later one is not: it needs no guess where
  // the replay ends. Peers of the plain protocol keep the order they know.
  if (server_->ptyHistory && onChannel() &&
      server_->terminals->askReaderForHistory(*this, r.ReqID, sessionID))
    return;
  answerPTYHistory(r.ReqID, sessionID, false);
}

void connState::answerPTYHistory(const std::string& reqID, const std::string& sessionID,
                                 bool fromReader) {
  auto put = [&](std::string frame) {
    if (fromReader)
      writeReplyNoWait(std::move(frame));
    else
      writeFrame(std::move(frame));
  };
  auto fail = [&](std::error_code ec) {
    auditLog(audit::type::PtyHistory, reqID, audit::result::Error);
    wireError e = historyError(ec, tp::kErrPtyHistory);
    put(tp::EncodeMessage(tp::kError, "", reqID, tp::EncodeErrorPayload(e.code, e.message)));
  };
  tp::PTYHistoryPayload out;
  out.SessionID = sessionID;  // as received, untrimmed
  if (!server_->ptyHistory)
    return put(tp::EncodeMessage(tp::kPtyHistory, "", reqID, tp::Encode(out)));
  try {
    auto got = server_->ptyHistory->ReadOutput(sessionID);
    if (!got) return fail(got.error());
    out.Data = std::move(got->Data);
    out.Truncated = got->Truncated;
    auditLog(audit::type::PtyHistory, reqID, audit::result::OK);
    // Up to 16 MiB of output: escaped straight into the reply's frame.
    put(tp::EncodeMessageWith(tp::kPtyHistory, "", reqID,
                              out.Data.size() + out.Data.size() / 8 + 64,
                              [&](jsoncodec::Writer& w) { tp::Write(w, out); }));
  } catch (const std::bad_alloc&) {
    fail(std::make_error_code(std::errc::not_enough_memory));
  }
}

void connState::handlePTYDelete(const Request& r) {
  std::string sessionID;
  bool all = false;
  jsoncodec::Fields f;
  f.Add("session_id", sessionID).Add("all", all);
  if (!decodePayload(r, f)) return;
  auto* store = server_->ptyHistory.get();
  if (!store) return writeMessage(tp::kOK, "", r.ReqID, okStatus());
  std::error_code ec;
  if (all) {
    ec = store->DeleteAll();
  } else if (!base::trimSpace(sessionID).empty()) {
    ec = store->Delete(sessionID);
  } else {
    return writeError(r.ReqID, historyError(Refusal::SessionIDOrAllRequired, tp::kErrPtyDelete));
  }
  if (ec) {
    auditLog(audit::type::PtyDelete, r.ReqID, audit::result::Error);
    return writeError(r.ReqID, historyError(ec, tp::kErrPtyDelete));
  }
  auditLog(audit::type::PtyDelete, r.ReqID, audit::result::OK);
  writeMessage(tp::kOK, "", r.ReqID, okStatus());
}

}  // namespace server
