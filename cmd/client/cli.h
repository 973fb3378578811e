// The quillstar command line: parsing, the commands, and the one line a
// user sees for each failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "session.h"
#include "store.h"

namespace client {

// Runs the command line; the result is the process's exit status.
int Main(int argc, char** argv);

// What the user is told for a failure, without the "quillstar: " prefix.
std::string Explain(std::error_code ec, const Target* t, const Store* store = nullptr);
// What the user is told for an ERROR reply about the given path or name.
std::string ExplainRemote(const RemoteError& e, std::string_view subject);

// Shared by the commands.
struct Globals {
  std::string agent;  // -a NAME
  std::string url;    // --url
};
int Fail(const std::string& line);                           // prints, returns 1
int UsageError(std::string_view cmd, const std::string& line);  // prints usage, returns 2
void PrintUsage(std::string_view cmd, bool toStderr);
// Reads the PIN: without echo on a terminal, else one line of standard input.
std::optional<std::string> ReadPIN(bool announceRefusal);
// Opens a logged-in session, asking for the PIN on a terminal when the
// token is missing or refused. Prints the failure and returns nullopt.
std::unique_ptr<Session> OpenSession(Store& store, const Globals& g, int* status);

int RunAttach(Store& store, const Globals& g, std::vector<std::string> args);

}  // namespace client
