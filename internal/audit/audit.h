// The agent's audit trail: one compact JSON line per security-relevant event,
// appended to a file that is opened and closed for every event.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "jsoncodec/timefmt.h"

namespace audit {

// The complete vocabulary of event types. Handlers use these names; nothing
// else spells them.
namespace type {
inline constexpr std::string_view AuthSuccess = "auth_success";
inline constexpr std::string_view AuthFailed = "auth_failed";
inline constexpr std::string_view Lockout = "lockout";
inline constexpr std::string_view TokenRevoked = "token_revoked";
inline constexpr std::string_view Logout = "logout";
inline constexpr std::string_view ExecStart = "exec_start";
inline constexpr std::string_view ExecFinish = "exec_finish";
inline constexpr std::string_view ExecCancel = "exec_cancel";
inline constexpr std::string_view FileWrite = "file_write";
inline constexpr std::string_view PtyStart = "pty_start";
inline constexpr std::string_view PtyAttach = "pty_attach";
inline constexpr std::string_view PtyStop = "pty_stop";
inline constexpr std::string_view PtyHistory = "pty_history";
inline constexpr std::string_view PtyList = "pty_list";
inline constexpr std::string_view PtyDelete = "pty_delete";
}  // namespace type

// The complete vocabulary of results.
namespace result {
inline constexpr std::string_view Token = "token";
inline constexpr std::string_view Pin = "pin";
inline constexpr std::string_view InvalidToken = "invalid_token";
inline constexpr std::string_view WrongDevice = "wrong_device";
inline constexpr std::string_view InvalidPin = "invalid_pin";
inline constexpr std::string_view Locked = "locked";
inline constexpr std::string_view ReplayedLogin = "replayed_login";
inline constexpr std::string_view OK = "ok";
inline constexpr std::string_view Started = "started";
inline constexpr std::string_view Error = "error";
}  // namespace result

// One line of the log. A zero (default) Time is stamped by the logger.
struct Event {
  jsoncodec::Time Time{};
  std::string Type;
  std::string DeviceID;
  std::string ReqID;
  std::string Result;
};

// The most bytes of any one field (type, device id, request id, result) that
// a line keeps. Request ids come from peers, before they log in too, and every
// event costs a line on disk: without a bound one request could add megabytes.
inline constexpr std::size_t kMaxFieldBytes = 256;
// Follows a field cut to kMaxFieldBytes, so a shortened value is never taken
// for the whole one.
inline constexpr std::string_view kTruncatedMarker = "\u2026(truncated)";

// The compact JSON of one event, without the line feed. A field longer than
// kMaxFieldBytes keeps its first bytes up to a character boundary, followed by
// kTruncatedMarker.
std::string Encode(const Event& e);

// Appends events to `path`. Start-up fills path and now; an empty path turns
// the logger off. Safe to use from any thread.
struct Logger {
  std::mutex mu;  // serialises appends: directory set-up, open, write, close
  std::string path;
  std::function<jsoncodec::Time()> now;  // empty: the system clock

  // Appends one line; returns the first error met (nothing is retried or
  // buffered). The directory is set to 0700 and the file to 0600 every time.
  std::error_code Log(Event e);
};

}  // namespace audit
