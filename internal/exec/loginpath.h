// The search path a login gives the user: what a command started on the
// channel is run with, so that it finds the programs the user's login files
// set up (a PATH extended in ~/.zprofile or ~/.profile), whatever bare
// environment the agent itself was started with.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace exec {

// Asks the user's login shell for its PATH: shell -l -c, started in home
// (and with HOME set to it) with the agent's environment without its secrets, no input and no
// terminal. Empty when the shell does not answer within timeout (it is then
// killed with everything it started) or answers nothing usable.
std::string AskLoginPath(const std::string& shell, const std::string& home,
                         std::chrono::milliseconds timeout);

// AskLoginPath for the configured shell and the home, asked again at most
// once every maxAge, so that a change to the login files shows within that
// time without a shell start for every command. nullopt when the shell did
// not answer: the agent's own PATH is then used.
std::optional<std::string> LoginPath(std::chrono::seconds maxAge = std::chrono::seconds(60));

}  // namespace exec
