// Tests of the program that need no agent: the command line and its help,
// and the rendering of a diff reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/errors.h"
#include "diffrender.h"
#include "jsoncodec/reader.h"
#include "testclient.h"
#include "testutil/tempdir.h"

namespace client {
namespace {

// The program with args, in an empty home.
qstest::RunResult quillstar(std::vector<std::string> args) {
  testutil::TempDir home;
  args.insert(args.begin(), qstest::binPath("quillstar"));
  return qstest::runProgram(args, {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home.path()}});
}

// A mistake in the command line is told on one line that says where to
// read more, with status 2, before any agent is looked for.
TEST(CommandLine, AMistakeIsOneLineAndWhereToReadMore) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  for (const Case& c : {
           Case{"unknown option",
                {"--bogus", "exec", "true"},
                "unknown option --bogus: see \"quillstar --help\""},
           Case{"no command", {}, "missing command: see \"quillstar --help\""},
           Case{"unknown command", {"frob"}, "unknown command frob: see \"quillstar --help\""},
           Case{"option without its value",
                {"-a"},
                "option -a needs a value: see \"quillstar --help\""},
           Case{"a command's unknown option",
                {"exec", "--bogus", "true"},
                "unknown option --bogus: see \"quillstar exec --help\""},
           Case{"a missing argument", {"exec"}, "missing argument: see \"quillstar exec --help\""},
           Case{"too many arguments",
                {"unpair", "a", "b"},
                "too many arguments: see \"quillstar unpair --help\""},
           Case{"attach's unknown option",
                {"attach", "--bogus", "s"},
                "unknown option --bogus: see \"quillstar attach --help\""},
           Case{"options that exclude each other",
                {"exec", "-n", "--stdin", "true"},
                "-n and --stdin exclude each other: see \"quillstar exec --help\""},
       }) {
    SCOPED_TRACE(c.name);
    auto r = quillstar(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "quillstar: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// --help is the usage of every command, in the order of their families;
// a command's --help is its own. Neither speaks of older agents.
TEST(CommandLine, HelpListsTheCommands) {
  auto r = quillstar({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Where the usage of cmd begins, at from or later: "\n  cmd" and then
  // its arguments or the line's end.
  auto usageOf = [&](const std::string& cmd, std::size_t from) {
    return std::min(r.out.find("\n  " + cmd + " ", from), r.out.find("\n  " + cmd + "\n", from));
  };
  std::size_t at = 0;
  for (const char* cmd : {"pair", "agents", "unpair", "login", "logout", "exec", "attach",
                          "sessions", "history", "stop", "rm", "ls", "cat", "get", "put", "diff"}) {
    auto next = usageOf(cmd, at);
    EXPECT_NE(next, std::string::npos) << cmd << ", in order, in:\n" << r.out;
    if (next != std::string::npos) at = next;
  }
  for (const char* older : {"without", "--stdin", "UTF-8"})
    EXPECT_EQ(r.out.find(older), std::string::npos) << older;
  r = quillstar({"exec", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("usage: quillstar ")) << r.out;
  EXPECT_NE(r.out.find(" exec [-t] [-n] [--dir DIR] [--] COMMAND [ARGS...]\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("\n  ls "), std::string::npos) << "only exec's usage";
}

TEST(Diff, RendersUnifiedDiff) {
  auto doc = jsoncodec::Parse(
      R"J({"file":"src/a.txt","old_file":"src/a.txt","new_file":"src/a.txt","hunks":[
    {"old_start":1,"old_lines":3,"new_start":1,"new_lines":3,"section":"int main()","lines":[
      {"type":"context","content":"one","line_no":1,"old_line":1,"new_line":1},
      {"type":"remove","content":"two","line_no":2,"old_line":2},
      {"type":"add","content":"TWO","line_no":2,"new_line":2},
      {"type":"context","content":"","line_no":3,"old_line":3,"new_line":3}]},
    {"old_start":10,"old_lines":1,"new_start":10,"new_lines":0,"lines":[
      {"type":"remove","content":"gone","line_no":10,"old_line":10}]}]})J");
  ASSERT_TRUE(doc);
  auto plain = RenderDiff(*doc, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain,
            "--- a/src/a.txt\n+++ b/src/a.txt\n@@ -1,3 +1,3 @@ int main()\n one\n-two\n+TWO\n \n"
            "@@ -10 +10,0 @@\n-gone\n");
  auto color = RenderDiff(*doc, true);
  ASSERT_TRUE(color);
  EXPECT_NE(color->find("\033[32m+TWO\033[m\n"), std::string::npos);
  EXPECT_NE(color->find("\033[31m-two\033[m\n"), std::string::npos);
  EXPECT_NE(color->find("\033[36m@@ -1,3 +1,3 @@\033[m int main()\n"), std::string::npos);

  auto deleted =
      jsoncodec::Parse(R"({"file":"b.txt","old_file":"b.txt","new_file":"/dev/null","hunks":[
    {"old_start":1,"old_lines":1,"new_start":0,"new_lines":0,"lines":[{"type":"remove","content":"x","line_no":1,"old_line":1}]}]})");
  EXPECT_EQ(*RenderDiff(*deleted, false), "--- a/b.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n");

  EXPECT_EQ(*RenderDiff(*jsoncodec::Parse(R"({"file":"a","hunks":null})"), false), "");
  // The file's text is shown, not obeyed; its tabs stay.
  auto hostile = jsoncodec::Parse(R"({"file":"x\u001b[2J","hunks":[
    {"old_start":1,"old_lines":1,"new_start":1,"new_lines":1,"section":"f\u001b]0;t\u0007","lines":[
      {"type":"add","content":"\tkeep\u001b]52;c;eA==\u0007"}]}]})");
  ASSERT_TRUE(hostile);
  EXPECT_EQ(
      *RenderDiff(*hostile, false),
      "--- a/x\\033[2J\n+++ b/x\\033[2J\n@@ -1 +1 @@ f\\033]0;t\\a\n+\tkeep\\033]52;c;eA==\\a\n");
  for (const char* bad :
       {R"([1])", R"({"hunks":[{"lines":[{"type":"weird"}]}]})", R"({"hunks":{}})"})
    EXPECT_EQ(RenderDiff(*jsoncodec::Parse(bad), false).error(), Errc::Protocol) << bad;
}

}  // namespace
}  // namespace client
