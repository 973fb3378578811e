// Every error a client can see: the agent's own refusals as error values, and
// one function per request family that gives the code and the text an error
// travels under. Handlers pass error values; only this file picks codes.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace server {

// Requests the agent refuses by itself, before or beside any package; the
// category's message() is the text a client is shown.
enum class Refusal {
  NotAuthenticated = 1,    // "not authenticated"
  UnknownMessage,          // "unknown message type"
  InvalidPayload,          // "invalid payload"
  DeviceLocked,            // too many failed PINs for the device
  LoginReplayed,           // a sealed login sent before
  TokenNotIssued,          // the login passed but no token could be made
  TooManyExec,             // "too many concurrent commands"
  ExecNotRunning,          // "exec request not running"
  SessionIDRequired,       // "session_id is required"
  SessionIDOrAllRequired,  // "session_id or all is required"
  PTYNotFound,             // "pty session not found"
  PTYInputTooLarge,        // "pty input too large"
  PTYNoReader,             // "pty unavailable: no thread for its output"
};
const std::error_category& refusalCategory() noexcept;
inline std::error_code make_error_code(Refusal e) noexcept { return {int(e), refusalCategory()}; }

// One error reply.
struct wireError {
  std::string_view code;
  std::string message;
};

// Frames the session refuses before any handler: a payload that does not
// decode, a request before login, an unknown type.
wireError sessionError(std::error_code ec);
// AUTH: every refusal says only "authentication failed"; a locked device is
// ERR_LOCKED, a wrong PIN, token or device or a replayed login
// ERR_INVALID_AUTH, anything else ERR_AUTH.
wireError authError(std::error_code ec);
// EXEC and EXEC_CANCEL. A runner error travels with its code as message, so
// that no operating-system text reaches the client.
wireError execError(std::error_code ec);
// PTY_CREATE, PTY_INPUT, PTY_RESIZE and PTY_STOP, under the request's own
// code (requestCode) unless the error has one of its own. detail, when
// given, is the terminal package's text for the client (a start error names
// the step that failed); otherwise the error's own text is sent.
wireError ptyError(std::error_code ec, std::string_view requestCode, std::string_view detail = {});
// PTY_LIST, PTY_HISTORY and PTY_DELETE, under the request's code. A store
// failure says only "terminal history unavailable".
wireError historyError(std::error_code ec, std::string_view requestCode);
// LIST_DIR, READ_FILE, WRITE_FILE and GIT_DIFF: a file error under its own
// code, anything else under the request's; the code is the message.
wireError fileError(std::error_code ec, std::string_view requestCode);

}  // namespace server

template <>
struct std::is_error_code_enum<server::Refusal> : std::true_type {};
