#include <gtest/gtest.h>

#include "files/files.h"
#include "jsoncodec/writer.h"

namespace files {
namespace {

std::string json(const FileDiff& d) {
  jsoncodec::Writer w;
  WriteJSON(w, d);
  return w.Take();
}

TEST(ParseGitDiff, GitOutputs) {
  struct Case {
    std::string name, file, text, want;
  };
  for (const Case& c : {
           Case{"modified", "./src//main.go",
                "diff --git a/src/main.go b/src/main.go\n"
                "index 1111111..2222222 100644\n"
                "--- a/src/main.go\n"
                "+++ b/src/main.go\n"
                "@@ -10,3 +12,3 @@ func main() {\n"
                " keep\n"
                "-old\n"
                "+new <&>\n"
                " tail\n",
                R"({"file":"src/main.go","old_file":"src/main.go","new_file":"src/main.go","hunks":[)"
                R"({"old_start":10,"old_lines":3,"new_start":12,"new_lines":3,"section":"func main() {","lines":[)"
                R"({"type":"context","content":"keep","line_no":12,"old_line":10,"new_line":12},)"
                R"({"type":"remove","content":"old","line_no":11,"old_line":11},)"
                R"({"type":"add","content":"new \u003c\u0026\u003e","line_no":13,"new_line":13},)"
                R"({"type":"context","content":"tail","line_no":14,"old_line":12,"new_line":14}]}]})"},
           Case{"added", "n.txt",
                "--- /dev/null\n+++ b/n.txt\n@@ -0,0 +1,2 @@\n+a\n+b",  // no final line feed
                R"({"file":"n.txt","old_file":"/dev/null","new_file":"n.txt","hunks":[)"
                R"({"old_start":0,"old_lines":0,"new_start":1,"new_lines":2,"lines":[)"
                R"({"type":"add","content":"a","line_no":1,"new_line":1},)"
                R"({"type":"add","content":"b","line_no":2,"new_line":2}]}]})"},
           Case{"deleted", "g.txt",
                "--- a/g.txt\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-x\n-y\n",
                R"({"file":"g.txt","old_file":"g.txt","new_file":"/dev/null","hunks":[)"
                R"({"old_start":1,"old_lines":2,"new_start":0,"new_lines":0,"lines":[)"
                R"({"type":"remove","content":"x","line_no":1,"old_line":1},)"
                R"({"type":"remove","content":"y","line_no":2,"old_line":2}]}]})"},
           Case{"no newline marker, counts missing, carriage returns", "f",
                "@@ -3 +3 @@\r\n-a\r\n\\ No newline at end of file\n+b\r\n\\ No newline at end of file\n\n",
                R"({"file":"f","hunks":[{"old_start":3,"old_lines":1,"new_start":3,"new_lines":1,"lines":[)"
                R"({"type":"remove","content":"a","line_no":3,"old_line":3},)"
                R"({"type":"add","content":"b","line_no":3,"new_line":3}]}]})"},
           Case{"section holding @@, file headers inside a hunk, two hunks", "f",
                "@@ -1,2 +1,2 @@ weird @@ name \n--- x\n+++ y\n?junk\n@@ -9,0 +9,0 @@\n",
                R"({"file":"f","hunks":[{"old_start":1,"old_lines":2,"new_start":1,"new_lines":2,"section":"name","lines":[)"
                R"({"type":"remove","content":"-- x","line_no":1,"old_line":1},)"
                R"({"type":"add","content":"++ y","line_no":1,"new_line":1}]},)"
                R"({"old_start":9,"old_lines":0,"new_start":9,"new_lines":0,"lines":null}]})"},
           Case{"empty", "same.txt", "", R"({"file":"same.txt","hunks":null})"},
       }) {
    auto got = ParseGitDiff(c.file, c.text);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(json(*got), c.want) << c.name;
  }
}

TEST(ParseGitDiff, BadHeadersFailWhole) {
  for (std::string_view text : {"@@ -1,2\n", "@@ -x +1 @@\n", "@@ -1, +1 @@\n", "@@ 1 +1 @@\n",
                                " ctx\n@@ -1 +1,z @@\n"}) {
    auto got = ParseGitDiff("f", text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), Errc::DiffParseFailed);
  }
}

TEST(ParseGitDiff, LineNumberPastTheLargestFails) {
  for (std::string_view text : {"@@ -9223372036854775807 +1 @@\n \n \n",
                                "@@ -1 +9223372036854775807 @@\n+a\n+b\n",
                                "@@ -9223372036854775807 +1 @@\n-a\n-b\n"}) {
    auto got = ParseGitDiff("f", text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), Errc::DiffParseFailed);
  }
  auto last = ParseGitDiff("f", "@@ -9223372036854775806 +1 @@\n-a\n");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Hunks.at(0).Lines.at(0).OldLine, 9223372036854775806);
}

TEST(ParseGitDiff, LineLimitCountsTheLineFeed) {
  std::string fits = "@@ -1 +1 @@\n+" + std::string(kMaxDiffLine - 2, 'x') + "\n";
  auto ok = ParseGitDiff("f", fits);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Hunks.at(0).Lines.at(0).Content.size(), kMaxDiffLine - 2);
  for (std::string tooLong : {"@@ -1 +1 @@\n+" + std::string(kMaxDiffLine - 1, 'x') + "\n",
                              "@@ -1 +1 @@\n+" + std::string(kMaxDiffLine - 1, 'x')}) {
    auto got = ParseGitDiff("f", tooLong);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), Errc::DiffParseFailed);
  }
}

TEST(ParseGitDiff, HunkRanges) {
  struct Case {
    std::string field;
    char prefix;
    bool ok;
    std::int64_t start, count;
  };
  for (const Case& c : {Case{"-5", '-', true, 5, 1}, Case{"-5,3", '-', true, 5, 3},
                        Case{"+0,0", '+', true, 0, 0}, Case{"-+7,+2", '-', true, 7, 2},
                        Case{"-", '-', false, 0, 0}, Case{"5", '-', false, 0, 0},
                        Case{"+5", '-', false, 0, 0}, Case{"-5,", '-', false, 0, 0},
                        Case{"-a", '-', false, 0, 0}, Case{"-5,3x", '-', false, 0, 0},
                        Case{"-99999999999999999999", '-', false, 0, 0}}) {
    auto got = parseHunkRange(c.field, c.prefix);
    ASSERT_EQ(got.has_value(), c.ok) << c.field;
    if (c.ok) {
      EXPECT_EQ(got->start, c.start) << c.field;
      EXPECT_EQ(got->count, c.count) << c.field;
    }
  }
}

TEST(ParseGitDiff, CleanDiffFile) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : {Case{" a/x/y\t", "x/y"}, Case{"b/x", "x"}, Case{"a/b/x", "x"},
                        Case{"/dev/null", "/dev/null"}, Case{"a/", "."},
                        Case{"a/./p//q/", "p/q"}, Case{"plain", "plain"}}) {
    EXPECT_EQ(cleanDiffFile(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace files
