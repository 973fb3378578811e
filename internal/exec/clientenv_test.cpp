#include "exec/clientenv.h"

#include <gtest/gtest.h>

namespace exec {
namespace {

TEST(ClientEnvTest, OnlyTerminalAndLanguageVariablesPass) {
  std::map<std::string, std::string> asked = {
      {"TERM", "xterm-256color"},
      {"COLORTERM", "truecolor"},
      {"LANG", "de_DE.UTF-8"},
      {"LC_ALL", "C.UTF-8"},
      {"LC_TIME", "en_GB"},
      {"LC_", "x"},
      {"LC_lower", "x"},
      {"PATH", "/tmp/evil"},
      {"LD_PRELOAD", "/tmp/x.so"},
      {"BASH_ENV", "/tmp/rc"},
      {"TERMINFO", "/tmp/ti"},
      {"HOME", "/tmp"},
      {"LANG2", "x"},
      {"TERM_PROGRAM", "x"},
  };
  EXPECT_EQ(ClientEnv(asked),
            (std::vector<std::string>{"COLORTERM=truecolor", "LANG=de_DE.UTF-8", "LC_ALL=C.UTF-8",
                                      "LC_TIME=en_GB", "TERM=xterm-256color"}));
  EXPECT_TRUE(ClientEnv({{"TERM", std::string("a\0b", 3)}}).empty());
}

TEST(ClientEnvTest, MergeReplacesByName) {
  auto merged =
      MergeEnv({"PATH=/bin", "TERM=dumb", "TERMX=1", "LANG=C"}, {"TERM=xterm", "LC_ALL=C"});
  EXPECT_EQ(merged,
            (std::vector<std::string>{"PATH=/bin", "TERMX=1", "LANG=C", "TERM=xterm", "LC_ALL=C"}));
}

TEST(ClientEnvTest, StartDirIsTakenFromHome) {
  struct {
    std::string dir, home, want;
  } cases[] = {
      {"", "/home/u", "/home/u"},
      {"sub", "/home/u", "/home/u/sub"},
      {"a/b", "/home/u/", "/home/u/a/b"},
      {"/etc", "/home/u", "/etc"},
      {"sub", "", "sub"},
  };
  for (const auto& c : cases) EXPECT_EQ(StartDir(c.dir, c.home), c.want) << c.dir;
}

}  // namespace
}  // namespace exec
