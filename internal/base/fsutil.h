// Small file-system helpers for state files: every descriptor is close-on-exec,
// system calls are retried on EINTR, and writes loop until every byte is out.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace base {

// The user's home directory (HOME); empty when it is not set.
std::string homeDir();

// Lexically cleaned path ("a//b/../c" -> "a/c", "" -> ".").
std::string cleanPath(std::string_view p);
std::string joinPath(std::string_view a, std::string_view b);
std::string dirName(std::string_view p);

// Creates dir and its missing ancestors with mode, then sets dir's own mode
// to mode whether or not it existed.
std::error_code ensureDirMode(const std::string& dir, mode_t mode);

std::expected<std::string, std::error_code> readFile(const std::string& path);

// Writes all of data to fd, retrying short writes and EINTR.
std::error_code writeAll(int fd, std::string_view data);

// Replaces path with data in one step: a temporary file in the same
// directory (created exclusively, mode `mode`), flushed, then renamed over
// the target. On failure the temporary file is removed and the target is
// untouched.
std::error_code atomicWriteFile(const std::string& path, std::string_view data, mode_t mode);

// The temporary file through which atomicWriteFile replaces path: in the
// same directory, "." + the file's name + ".tmp-" + 16 random hex digits.
std::string atomicWriteTempPath(const std::string& path);

// Removes from dir (not its subdirectories) what atomicWriteFile leaves when
// its process dies between creating the temporary file and renaming it:
// regular files of this user named "." + target + ".tmp-" + 16 hex digits.
// The temporary files of the targets in foreign (files that other programs
// write the same way) stay. Returns the names removed; a directory that
// cannot be read gives none.
std::vector<std::string> removeAtomicWriteLeftovers(const std::string& dir,
                                                    const std::vector<std::string>& foreign);

// Writes one of the agent's state files: its directory created and set to
// 0700, then the file replaced in one step (atomicWriteFile) with mode 0600.
std::error_code writeStateFile(const std::string& path, std::string_view data);

// Random lower-case hex text of 2*bytes characters from the system's secure
// random source.
std::string randomHex(std::size_t bytes);

inline std::error_code lastErr() { return {errno, std::system_category()}; }

}  // namespace base
