// Unit tests of the program's own parts that need no agent: the rendering
// of a diff reply.
#include <gtest/gtest.h>

#include "client/errors.h"
#include "diffrender.h"
#include "jsoncodec/reader.h"

namespace client {
namespace {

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
