// What the programs answer to --version: the project's version and, for a
// build from a git checkout, the commit.
#pragma once

#include <string>
#include <string_view>

namespace version {

// The project's version, "MAJOR.MINOR.PATCH".
std::string_view Project();

// The abbreviated hash of the commit built, with "-dirty" when tracked files
// had changes; empty when the sources were not a git checkout.
std::string_view Commit();

// "PROGRAM 1.2.3 (commit 0123456789ab)", or "PROGRAM 1.2.3" without a commit.
std::string Line(std::string_view program);

// Writes Line(program) and a line feed to standard output: the whole of
// what --version does. Returns the exit status: 0, or 1 when the write fails.
int Print(std::string_view program);

}  // namespace version
