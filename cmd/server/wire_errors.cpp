#include "server/wire_errors.h"

#include "auth/errc.h"
#include "exec/runner.h"
#include "files/files.h"
#include "transport/protocol.h"

namespace server {

namespace tp = transport;

namespace {
class RefusalCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "refusal"; }
  std::string message(int ev) const override {
    switch (Refusal(ev)) {
      case Refusal::NotAuthenticated:
        return std::string(tp::kMsgNotAuthenticated);
      case Refusal::UnknownMessage:
        return std::string(tp::kMsgUnknownMessage);
      case Refusal::InvalidPayload:
        return std::string(tp::kMsgInvalidPayload);
      case Refusal::DeviceLocked:
        return "device locked after failed logins";
      case Refusal::LoginReplayed:
        return "sealed login sent before";
      case Refusal::TokenNotIssued:
        return "no session token could be issued";
      case Refusal::TooManyExec:
        return "too many concurrent commands";
      case Refusal::ExecNotRunning:
        return "exec request not running";
      case Refusal::SessionIDRequired:
        return "session_id is required";
      case Refusal::SessionIDOrAllRequired:
        return "session_id or all is required";
      case Refusal::PTYNotFound:
        return "pty session not found";
      case Refusal::PTYInputTooLarge:
        return "pty input too large";
      case Refusal::PTYNoReader:
        return "pty unavailable: no thread for its output";
    }
    return "request refused";
  }
};

constexpr std::string_view kMsgHistoryUnavailable = "terminal history unavailable";

bool isRefusal(std::error_code ec) { return ec.category() == refusalCategory(); }

// The code itself as the message.
wireError codeOnly(std::string_view code) { return {code, std::string(code)}; }
}  // namespace

const std::error_category& refusalCategory() noexcept {
  static const RefusalCategory cat;
  return cat;
}

wireError sessionError(std::error_code ec) {
  if (ec == Refusal::NotAuthenticated) return {tp::kErrUnauthorized, ec.message()};
  if (ec == Refusal::UnknownMessage) return {tp::kErrUnknownMessage, ec.message()};
  return {tp::kErrBadPayload, make_error_code(Refusal::InvalidPayload).message()};
}

wireError authError(std::error_code ec) {
  std::string_view code = tp::kErrAuth;
  if (ec == Refusal::DeviceLocked) {
    code = tp::kErrLocked;
  } else if (ec == auth::Errc::InvalidPIN || ec == auth::Errc::InvalidToken ||
             ec == auth::Errc::WrongDevice || ec == Refusal::LoginReplayed) {
    code = tp::kErrInvalidAuth;
  }
  return {code, std::string(tp::kMsgAuthFailed)};
}

wireError execError(std::error_code ec) {
  if (ec == Refusal::TooManyExec) return {tp::kErrTooManyExec, ec.message()};
  if (ec == Refusal::ExecNotRunning) return {tp::kErrExecNotFound, ec.message()};
  if (ec == exec::Errc::CmdTooLarge) return codeOnly(tp::kErrCmdTooLarge);
  if (ec == exec::Errc::EmptyCommand) return codeOnly(tp::kErrEmptyCommand);
  if (ec == exec::Errc::InvalidCWD) return codeOnly(tp::kErrInvalidCWD);
  return codeOnly(tp::kErrExec);
}

wireError ptyError(std::error_code ec, std::string_view requestCode, std::string_view detail) {
  std::string_view code = requestCode;
  if (ec == Refusal::PTYNotFound) code = tp::kErrPtyNotFound;
  if (ec == Refusal::PTYInputTooLarge) code = tp::kErrInputTooLarge;
  return {code, detail.empty() ? ec.message() : std::string(detail)};
}

wireError historyError(std::error_code ec, std::string_view requestCode) {
  if (isRefusal(ec)) return {requestCode, ec.message()};
  return {requestCode, std::string(kMsgHistoryUnavailable)};
}

wireError fileError(std::error_code ec, std::string_view requestCode) {
  using files::Errc;
  if (ec == Errc::PathDenied || ec == Errc::InvalidPath) return codeOnly(tp::kErrPathDenied);
  if (ec == Errc::FileTooLarge) return codeOnly(tp::kErrFileTooLarge);
  if (ec == Errc::FileNotFound) return codeOnly(tp::kErrFileNotFound);
  if (ec == Errc::NotFile) return codeOnly(tp::kErrNotFile);
  if (ec == Errc::NotDirectory) return codeOnly(tp::kErrNotDirectory);
  if (ec == Errc::WriteFailed) return codeOnly(tp::kErrWriteFailed);
  return codeOnly(requestCode);
}

}  // namespace server
