#include "exec/loginpath.h"

#include <gtest/gtest.h>

#include "testutil/tempdir.h"

namespace exec {
namespace {

using testutil::TempDir;
using namespace std::chrono_literals;

// What the login files make of PATH, whatever they print on the way; and
// nothing, soon, from a login that does not end.
TEST(LoginPathTest, TheLoginsPathOrNothingFromALoginThatHangs) {
  struct Case {
    std::string_view name, profile;
    bool found;
  };
  for (const Case& c : {
           Case{"extends PATH", "echo hello; PATH=\"$HOME/bin:/opt/x\"; export PATH\n", true},
           Case{"fails", "exit 4\n", false},
           Case{"hangs", "sleep 60\n", false},
       }) {
    SCOPED_TRACE(c.name);
    TempDir home("qs-login");
    home.file(".profile", c.profile);
    auto start = std::chrono::steady_clock::now();
    std::string path = AskLoginPath("/bin/sh", home.path(), 1500ms);
    EXPECT_EQ(path, c.found ? home.path() + "/bin:/opt/x" : "");
    // The hanging login is killed at the limit, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  }
}

}  // namespace
}  // namespace exec
