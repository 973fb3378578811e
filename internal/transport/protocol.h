// Every message type and error code of the wire protocol, written once.
#pragma once

#include <string_view>

namespace transport {

// Message types.
inline constexpr std::string_view kPing = "PING";
inline constexpr std::string_view kPong = "PONG";
inline constexpr std::string_view kAuth = "AUTH";
inline constexpr std::string_view kLogout = "LOGOUT";
inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kError = "ERROR";
inline constexpr std::string_view kExec = "EXEC";
inline constexpr std::string_view kExecCancel = "EXEC_CANCEL";
inline constexpr std::string_view kExecOutput = "EXEC_OUTPUT";
inline constexpr std::string_view kPtyCreate = "PTY_CREATE";
inline constexpr std::string_view kPtyInput = "PTY_INPUT";
inline constexpr std::string_view kPtyResize = "PTY_RESIZE";
inline constexpr std::string_view kPtyStop = "PTY_STOP";
inline constexpr std::string_view kPtyOutput = "PTY_OUTPUT";
inline constexpr std::string_view kPtyList = "PTY_LIST";
inline constexpr std::string_view kPtyHistory = "PTY_HISTORY";
inline constexpr std::string_view kPtyDelete = "PTY_DELETE";
inline constexpr std::string_view kListDir = "LIST_DIR";
inline constexpr std::string_view kReadFile = "READ_FILE";
inline constexpr std::string_view kWriteFile = "WRITE_FILE";
inline constexpr std::string_view kGitDiff = "GIT_DIFF";
// Our client's request for the channel of fresh keys, before login; agents
// without it answer as to any unknown type.
inline constexpr std::string_view kChannel = "CHANNEL";
// On the channel only: a command with byte streams and its end, files moved
// as bytes, and the end of a terminal.
inline constexpr std::string_view kRun = "RUN";
inline constexpr std::string_view kRunExit = "RUN_EXIT";
inline constexpr std::string_view kFileGet = "FILE_GET";
inline constexpr std::string_view kFilePut = "FILE_PUT";
inline constexpr std::string_view kPtyExit = "PTY_EXIT";
// On the channel only, right after the reply to a login and in its record:
// what the client should know of the agent (its version, home, shell and
// what it offers beyond records of messages).
inline constexpr std::string_view kAgentInfo = "AGENT_INFO";

// Error codes.
inline constexpr std::string_view kErrUnauthorized = "ERR_UNAUTHORIZED";
inline constexpr std::string_view kErrUnknownMessage = "ERR_UNKNOWN_MESSAGE";
inline constexpr std::string_view kErrBadPayload = "ERR_BAD_PAYLOAD";
inline constexpr std::string_view kErrInvalidAuth = "ERR_INVALID_AUTH";
inline constexpr std::string_view kErrLocked = "ERR_LOCKED";
inline constexpr std::string_view kErrAuth = "ERR_AUTH";
inline constexpr std::string_view kErrTooManyExec = "ERR_TOO_MANY_EXEC";
inline constexpr std::string_view kErrExecNotFound = "ERR_EXEC_NOT_FOUND";
inline constexpr std::string_view kErrCmdTooLarge = "ERR_CMD_TOO_LARGE";
inline constexpr std::string_view kErrEmptyCommand = "ERR_EMPTY_COMMAND";
inline constexpr std::string_view kErrInvalidCWD = "ERR_INVALID_CWD";
inline constexpr std::string_view kErrExec = "ERR_EXEC";
inline constexpr std::string_view kErrPtyCreate = "ERR_PTY_CREATE";
inline constexpr std::string_view kErrPtyInput = "ERR_PTY_INPUT";
inline constexpr std::string_view kErrInputTooLarge = "ERR_INPUT_TOO_LARGE";
inline constexpr std::string_view kErrPtyNotFound = "ERR_PTY_NOT_FOUND";
inline constexpr std::string_view kErrPtyResize = "ERR_PTY_RESIZE";
inline constexpr std::string_view kErrPtyStop = "ERR_PTY_STOP";
inline constexpr std::string_view kErrPtyList = "ERR_PTY_LIST";
inline constexpr std::string_view kErrPtyHistory = "ERR_PTY_HISTORY";
inline constexpr std::string_view kErrPtyDelete = "ERR_PTY_DELETE";
inline constexpr std::string_view kErrPathDenied = "ERR_PATH_DENIED";
inline constexpr std::string_view kErrFileTooLarge = "ERR_FILE_TOO_LARGE";
inline constexpr std::string_view kErrFileNotFound = "ERR_FILE_NOT_FOUND";
inline constexpr std::string_view kErrNotFile = "ERR_NOT_FILE";
inline constexpr std::string_view kErrNotDirectory = "ERR_NOT_DIRECTORY";
inline constexpr std::string_view kErrWriteFailed = "ERR_WRITE_FAILED";
inline constexpr std::string_view kErrListDir = "ERR_LIST_DIR";
inline constexpr std::string_view kErrReadFile = "ERR_READ_FILE";
inline constexpr std::string_view kErrWriteFile = "ERR_WRITE_FILE";
inline constexpr std::string_view kErrGitDiff = "ERR_GIT_DIFF";

// Messages of the session's own errors.
inline constexpr std::string_view kMsgNotAuthenticated = "not authenticated";
inline constexpr std::string_view kMsgUnknownMessage = "unknown message type";
inline constexpr std::string_view kMsgInvalidPayload = "invalid payload";
inline constexpr std::string_view kMsgAuthFailed = "authentication failed";

}  // namespace transport
