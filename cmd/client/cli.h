// The quillstar command line as the command families share it: the
// commands and their usage texts, the parsing of options, the one line a
// user sees for each failure, and the session a command opens. The
// commands live one family to a file: cmd_pair.cpp (pair, agents, unpair,
// login, logout), cmd_exec.cpp (exec), cmd_terminal.cpp (attach, sessions,
// history, stop, rm), cmd_files.cpp (ls, cat, get, put), cmd_diff.cpp (diff).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "client/session.h"
#include "client/store.h"
#include "jsoncodec/reader.h"
#include "jsoncodec/writer.h"

namespace client {

// Shared by the commands.
struct Globals {
  std::string agent;  // -a NAME
  std::string url;    // --url
};

// One command: its name, its usage (the synopsis, then the lines that
// explain it) and what runs it with the arguments that follow its name.
struct Command {
  std::string_view name;
  std::string_view usage;
  int (*run)(Store& store, Globals& g, const std::vector<std::string>& args);
};
// The families, in the order the help lists them.
std::span<const Command> PairingCommands();
std::span<const Command> ExecCommands();
std::span<const Command> TerminalCommands();
std::span<const Command> FileCommands();
std::span<const Command> DiffCommands();
// The command of that name; nullptr when there is none.
const Command* FindCommand(std::string_view name);

// What the user is told for a failure, without the "quillstar: " prefix.
std::string Explain(std::error_code ec, const Target* t, const Store* store = nullptr);
// The same for a failure to pick the agent named name (-a NAME).
std::string ExplainTarget(std::error_code ec, Store& store, std::string_view name);
// What the user is told for an ERROR reply about the given path or name.
std::string ExplainRemote(const RemoteError& e, std::string_view subject);

// Exit statuses besides the command's own: the client's own failure
// (cannot connect, refused, lost), as a remote shell's client has it, so
// that a script tells it from the command's status; and a command the
// agent cannot start.
inline constexpr int kExitOwnFailure = 255;
inline constexpr int kExitNotFound = 127;
int Fail(const std::string& line);     // prints (control characters escaped), returns 1
int FailOwn(const std::string& line);  // prints, returns kExitOwnFailure
// Prints line and where to read the usage (of cmd, or of every command),
// on one line; returns 2.
int UsageError(std::string_view cmd, const std::string& line);
// The usage of cmd, or of every command when cmd names none, on standard
// output.
void PrintUsage(std::string_view cmd);
// Reads the PIN: without echo on a terminal, else one line of standard input.
std::optional<std::string> ReadPIN(bool announceRefusal);
// Opens a logged-in session, asking for the PIN on a terminal when the
// token is missing or refused. Prints the failure and returns nullopt.
std::unique_ptr<Session> OpenSession(Store& store, const Globals& g, int* status);

// Splits "-a NAME" / "--url URL" off a command's options; returns false with
// *err set for a missing value.
bool takeGlobal(const std::vector<std::string>& a, std::size_t& i, Globals& g, std::string* err);

// A command's arguments: options first (stopping at "--" or, when
// stopAtPositional, at the first positional), then positionals.
struct parsed {
  std::map<std::string, std::string> opts;  // name -> value ("" for flags)
  std::vector<std::string> pos;
  bool help = false;
  std::string err;
};
parsed parseArgs(const std::vector<std::string>& a, Globals& g,
                 const std::map<std::string, bool>& known,  // name -> takes a value
                 bool stopAtPositional);
// The exit status when the arguments end the command (a usage error, or
// --help); none when it goes on.
std::optional<int> checkParsed(std::string_view cmd, const parsed& p, std::size_t minPos,
                               std::size_t maxPos);
// A remote command's start: its arguments checked, then a session logged
// in; body runs with both and sets status when it fails. The exit status.
int withSession(Store& store, Globals& g, const std::vector<std::string>& a, std::string_view cmd,
                const std::map<std::string, bool>& known, std::size_t minPos, std::size_t maxPos,
                const std::function<int(const parsed&, Session&, int& status)>& body);
// The reply to a request, or the printed failure.
std::optional<transport::Message> call(Session& s, std::string_view type, std::string_view payload,
                                       std::string_view subject, int* status);
// A reply's payload as JSON on one line, for --json.
int printJSON(const transport::Message& m);
// Writes to standard output; a closed pipe ends the process (status 1).
void writeOut(std::string_view s);
// s as a JSON string, quotes included.
std::string jsonStr(std::string_view s);
// path on the agent made absolute: relative to the agent's home, which
// the channel's reply names (or the agent is asked). Prints the failure.
std::optional<std::string> absoluteRemote(Session& s, const std::string& path, int* status);
// The last name of a path, trailing slashes ignored.
std::string baseName(std::string_view p);

// Writes the "env" member of a request that starts a program: LANG and
// LC_* of this process's environment, and for a terminal TERM and
// COLORTERM as well. The agent keeps only those it accepts.
void WriteClientEnv(jsoncodec::Writer& w, bool terminal);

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
