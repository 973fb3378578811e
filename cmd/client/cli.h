// The quillstar command line: parsing, the commands, and the one line a
// user sees for each failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "client/session.h"
#include "client/store.h"
#include "jsoncodec/reader.h"
#include "jsoncodec/writer.h"

namespace client {

// Runs the command line; the result is the process's exit status.
int Main(int argc, char** argv);

// What the user is told for a failure, without the "quillstar: " prefix.
std::string Explain(std::error_code ec, const Target* t, const Store* store = nullptr);
// The same for a failure to pick the agent named name (-a NAME).
std::string ExplainTarget(std::error_code ec, Store& store, std::string_view name);
// What the user is told for an ERROR reply about the given path or name.
std::string ExplainRemote(const RemoteError& e, std::string_view subject);

// Shared by the commands.
struct Globals {
  std::string agent;  // -a NAME
  std::string url;    // --url
};
// Exit statuses besides the command's own: the client's own failure
// (cannot connect, refused, lost), as a remote shell's client has it, so
// that a script tells it from the command's status; and a command the
// agent cannot start.
inline constexpr int kExitOwnFailure = 255;
inline constexpr int kExitNotFound = 127;
int Fail(const std::string& line);     // prints (control characters escaped), returns 1
int FailOwn(const std::string& line);  // prints, returns kExitOwnFailure
int UsageError(std::string_view cmd, const std::string& line);  // prints usage, returns 2
void PrintUsage(std::string_view cmd, bool toStderr);
// Reads the PIN: without echo on a terminal, else one line of standard input.
std::optional<std::string> ReadPIN(bool announceRefusal);
// Opens a logged-in session, asking for the PIN on a terminal when the
// token is missing or refused. Prints the failure and returns nullopt.
std::unique_ptr<Session> OpenSession(Store& store, const Globals& g, int* status);

int RunAttach(Store& store, const Globals& g, std::vector<std::string> args);

// Writes the "env" member of a request that starts a program: LANG and
// LC_* of this process's environment, and for a terminal TERM and
// COLORTERM as well. The agent keeps only those it accepts.
void WriteClientEnv(jsoncodec::Writer& w, bool terminal);
// Runs a command on a terminal of the agent made for it alone, as attach
// does, and removes the terminal and its history when it ends.
int RunOnTerminal(Session& s, std::string command, std::vector<std::string> args, std::string dir);

// A recorded terminal session.
struct ListedSession {
  std::string ID, Title, Updated;
  std::int64_t Bytes = 0;
  bool Running = false;  // filled in withState
};
// The recorded sessions, and with withState whether each one's terminal
// runs; reply (when given) gets the agent's reply. On failure the line is
// printed, *status set, and nothing returned.
std::optional<std::vector<ListedSession>> ListSessions(Session& s, bool withState, int* status,
                                                       jsoncodec::Value* reply = nullptr);
enum class SessionState { Unknown, Ended, Running };
// A session's state: Running with a terminal, Ended with only a history.
std::optional<SessionState> StateOf(Session& s, const std::string& id, int* status);
// The line for a PTY_CREATE refused because every terminal slot is taken:
// it names the running sessions to stop.
std::string ExplainTooManySessions(Session& s, std::string_view agentText);
// The agent's text for that refusal.
inline constexpr std::string_view kMaxSessionsText = "maximum pty sessions reached";

}  // namespace client
