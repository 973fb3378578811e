// What a client may bring of its own surroundings to a command or terminal it
// starts on the channel: a few variables that describe the person's terminal
// and language, and the directory to start in, taken from the user's home.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace exec {

// TERM, COLORTERM, LANG and the LC_* family: what sshd accepts by default.
// Anything else a client sends (PATH, LD_PRELOAD, ...) is ignored, so a client
// can describe its terminal but cannot change what a program loads or runs.
bool ClientVariable(std::string_view name);

// The accepted variables of a client's request as NAME=value entries, in name
// order. A name outside the list, or a value with a NUL byte, is left out.
std::vector<std::string> ClientEnv(const std::map<std::string, std::string>& requested);

// base with the entries of extra set over it (a name in both takes extra's
// value); both NAME=value.
std::vector<std::string> MergeEnv(std::vector<std::string> base,
                                  const std::vector<std::string>& extra);

// Where a command of the channel starts: the home for an empty dir, a
// relative dir taken from the home, an absolute one as it is.
std::string StartDir(std::string_view dir, std::string_view home);

}  // namespace exec
