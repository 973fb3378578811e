// A terminal session of the agent on the local terminal, kept through
// dropped connections: what attach and exec -t run once a session is open.
#pragma once

#include <string>
#include <vector>

#include "client/session.h"

namespace client {

// Opens or joins the terminal session id (a new one runs command with
// args, or the agent's shell) until the user leaves it or it ends. The
// exit status.
int AttachTerminal(Session& s, std::string id, std::string command, std::vector<std::string> args);
// Runs a command on a terminal of the agent made for it alone, as attach
// does, and removes the terminal and its history when it ends.
int RunOnTerminal(Session& s, std::string command, std::vector<std::string> args, std::string dir);

}  // namespace client
