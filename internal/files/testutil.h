// Small helpers for this package's tests: a temporary directory tree that is
// removed afterwards, and one-line file and link makers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "files/files.h"
#include "testutil/tempdir.h"

namespace files::testutil {

using ::testutil::TempDir;

inline void put(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void link(const std::string& target, const std::string& at) {
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The error of a result, or none when it succeeded.
template <class T>
std::error_code errOf(const std::expected<T, std::error_code>& r) {
  return r ? std::error_code{} : r.error();
}

// Text of an error, or "ok"; readable in table failures.
inline std::string errText(std::error_code ec) { return ec ? ec.message() : "ok"; }

}  // namespace files::testutil
