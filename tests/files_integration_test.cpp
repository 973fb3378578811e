// LIST_DIR, READ_FILE, WRITE_FILE and GIT_DIFF against the real agent binary,
// with real files, links and git repositories: the exact replies, every
// refusal under its code, the audit trail of writes, and that nothing outside
// the allowed roots is reached.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "testclient.h"

namespace {

using namespace qstest;
namespace fs = std::filesystem;

constexpr std::size_t kLimit = 10485760;

void put(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}
mode_t modeOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}
long long lsize(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}
std::string jsonStr(const std::string& s) { return boost::json::serialize(boost::json::value(s)); }

std::string req(const std::string& type, const std::string& id, const std::string& payload) {
  return R"({"type":")" + type + R"(","req_id":")" + id + R"(","payload":)" + payload + "}";
}
std::string okReply(const std::string& id, const std::string& payload) {
  return R"({"type":"OK","device_id":"","req_id":")" + id + R"(","payload":)" + payload + "}";
}
std::string errReply(const std::string& id, const std::string& code) {
  return R"({"type":"ERROR","device_id":"","req_id":")" + id + R"(","payload":{"code":")" + code +
         R"(","message":")" + code + R"("}})";
}

// Every file under dir (links not followed) with its bytes; links map to
// their target text, directories to "<dir>".
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    std::string p = e.path().string();
    if (e.is_symlink()) out[p] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory()) out[p] = "<dir>";
    else out[p] = readAll(p);
  }
  return out;
}

// Temporary files of writes anywhere under dir.
std::vector<std::string> leftoverTemps(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().starts_with(".quillstar-write-")) out.push_back(e.path());
  return out;
}

// One agent with two allowed roots, "root" and "other", inside a temporary
// HOME that also holds "outside" and "root-evil" (a sibling whose name starts
// like the root), which no request may reach.
class FilesTest : public AgentFixture {
 protected:
  FilesTest() : AgentFixture("1357") {}

  void prepare(std::map<std::string, std::string>& env) override {
    home_ = env_.home;
    root_ = home_ + "/root";
    other_ = home_ + "/other";
    outside_ = home_ + "/outside";
    for (const auto& d : {root_, other_, outside_, home_ + "/root-evil", root_ + "/sub", root_ + "/empty"})
      fs::create_directories(d);
    put(root_ + "/a.txt", "hello\n");
    put(root_ + "/sub/inner.txt", "inner\n");
    put(other_ + "/o.txt", "other\n");
    put(outside_ + "/secret.txt", "secret\n");
    put(home_ + "/root-evil/e.txt", "evil\n");
    fs::create_directory_symlink(outside_, root_ + "/escape");
    fs::create_symlink(root_ + "/a.txt", root_ + "/link-in");
    fs::create_symlink(outside_ + "/secret.txt", root_ + "/link-out");
    fs::create_symlink(outside_ + "/planted.txt", root_ + "/dangling");
    fs::create_directory_symlink(other_, root_ + "/to-other");
    ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
    { std::ofstream(root_ + "/big"); }
    fs::resize_file(root_ + "/big", kLimit + 1);
    env["QUILLSTAR_ALLOWED_PATHS"] = root_ + ":" + other_;
  }
  void SetUp() override {
    // A restrictive creation mask in the agent shows that new files get 0644
    // from the agent itself. The agent inherits it when it starts.
    mode_t old = ::umask(077);
    AgentFixture::SetUp();
    ::umask(old);
    if (HasFatalFailure()) return;
    client_ = std::make_unique<WSClient>();
    ASSERT_TRUE(client_->Connect(agent_->port()));
    ASSERT_TRUE(client_->LoginPIN("1357"));
  }
  void TearDown() override {
    client_.reset();
    AgentFixture::TearDown();
  }

  std::string call(const std::string& type, const std::string& id, const std::string& payload,
                   std::chrono::milliseconds timeout = 30s) {
    return client_->Request(req(type, id, payload), timeout).value_or("<no reply>");
  }
  std::string pathPayload(const std::string& path) { return R"({"path":)" + jsonStr(path) + "}"; }
  std::string writePayload(const std::string& path, const std::string& contentJSON) {
    return R"({"path":)" + jsonStr(path) + R"(,"content":)" + contentJSON + "}";
  }
  std::string audit() { return readAll(home_ + "/.quillstar/audit.log"); }
  std::string auditLine(const std::string& id, const std::string& result) {
    return R"("type":"file_write","device_id":"dev-1","req_id":")" + id + R"(","result":")" + result + R"("})";
  }
  std::string git(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/git"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = runProgram(argv, {{"HOME", home_}});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  std::string home_, root_, other_, outside_;
  std::unique_ptr<WSClient> client_;
};

TEST_F(FilesTest, ListDirRepliesByteForByte) {
  const std::string dir = root_ + "/list";
  fs::create_directories(dir + "/d");
  put(dir + "/.h", "x");
  put(dir + "/a.txt", "hello\n");
  put(dir + "/z<&>.txt", "");
  fs::create_directory_symlink("d", dir + "/dl");  // a link to a directory is not a directory

  auto entry = [](const std::string& nameJSON, const std::string& base, bool isDir, long long size) {
    return R"({"name":")" + nameJSON + R"(","path":")" + base + "/" + nameJSON + R"(","is_dir":)" +
           (isDir ? "true" : "false") + R"(,"size":)" + std::to_string(size) + "}";
  };
  auto listing = [&](const std::string& base) {
    return "[" + entry(".h", base, false, 1) + "," + entry("a.txt", base, false, 6) + "," +
           entry("d", base, true, lsize(dir + "/d")) + "," + entry("dl", base, false, 1) + "," +
           entry(R"(z\u003c\u0026\u003e.txt)", base, false, 0) + "]";
  };
  EXPECT_EQ(call("LIST_DIR", "l1", pathPayload(dir)), okReply("l1", listing(dir)));
  // Paths in the entries are the cleaned path as written.
  EXPECT_EQ(call("LIST_DIR", "l2", pathPayload(dir + "/d/..//.")), okReply("l2", listing(dir)));
  EXPECT_EQ(call("LIST_DIR", "l3", pathPayload(root_ + "/../root/list/")), okReply("l3", listing(dir)));
  EXPECT_EQ(call("LIST_DIR", "l4", pathPayload(root_ + "/empty")), okReply("l4", "[]"));
  // A link into another allowed root is followed; entries keep the link's spelling.
  EXPECT_EQ(call("LIST_DIR", "l5", pathPayload(root_ + "/to-other")),
            okReply("l5", R"([{"name":"o.txt","path":")" + root_ + R"(/to-other/o.txt","is_dir":false,"size":6}])"));
  // The root itself can be listed.
  std::string whole = call("LIST_DIR", "l6", pathPayload(root_));
  EXPECT_TRUE(whole.starts_with(R"({"type":"OK","device_id":"","req_id":"l6","payload":[{"name":"a.txt",)"))
      << whole;
}

TEST_F(FilesTest, ReadAndWriteRoundTripBytes) {
  put(root_ + "/t.txt", std::string("a<b>&\"\\\n\t\xff\xc3\xa9"));
  // Escaping as everywhere in the agent; an invalid byte becomes U+FFFD.
  EXPECT_EQ(call("READ_FILE", "r1", pathPayload(root_ + "/t.txt")),
            okReply("r1", R"({"content":"a\u003cb\u003e\u0026\"\\\n\t)" "\xEF\xBF\xBD\xC3\xA9" R"("})"));
  EXPECT_EQ(call("READ_FILE", "r2", pathPayload(root_ + "/sub/../a.txt")), okReply("r2", R"({"content":"hello\n"})"));
  EXPECT_EQ(call("READ_FILE", "r3", pathPayload(root_ + "/to-other/o.txt")), okReply("r3", R"({"content":"other\n"})"));
  put(root_ + "/empty.txt", "");
  EXPECT_EQ(call("READ_FILE", "r4", pathPayload(root_ + "/empty.txt")), okReply("r4", R"({"content":""})"));

  const std::string okStatus = R"({"status":"ok"})";
  // A new file: the UTF-8 of the content string, mode 0644 under a 077 mask.
  EXPECT_EQ(call("WRITE_FILE", "w1", writePayload(root_ + "/new.txt", R"("caf\u00e9\n<x>")")), okReply("w1", okStatus));
  EXPECT_EQ(readAll(root_ + "/new.txt"), "caf\xC3\xA9\n<x>");
  EXPECT_EQ(modeOf(root_ + "/new.txt"), 0644u);
  // Rewriting keeps the nine permission bits and drops set-user-id.
  put(root_ + "/script.sh", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((root_ + "/script.sh").c_str(), 04755), 0);
  EXPECT_EQ(call("WRITE_FILE", "w2", writePayload(root_ + "/script.sh", R"("#!/bin/sh\necho hi\n")")),
            okReply("w2", okStatus));
  EXPECT_EQ(readAll(root_ + "/script.sh"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(modeOf(root_ + "/script.sh"), 0755u);
  put(root_ + "/private.txt", "old");
  ASSERT_EQ(::chmod((root_ + "/private.txt").c_str(), 0600), 0);
  EXPECT_EQ(call("WRITE_FILE", "w3", writePayload(root_ + "/private.txt", R"("")")), okReply("w3", okStatus));
  EXPECT_EQ(readAll(root_ + "/private.txt"), "");
  EXPECT_EQ(modeOf(root_ + "/private.txt"), 0600u);
  // A link in a directory part into another allowed root may be written through.
  EXPECT_EQ(call("WRITE_FILE", "w4", writePayload(root_ + "/to-other/w.txt", R"("via link")")), okReply("w4", okStatus));
  EXPECT_EQ(readAll(other_ + "/w.txt"), "via link");

  // Exactly the limit is written and read back whole.
  std::string exact(kLimit, 'q');
  EXPECT_EQ(call("WRITE_FILE", "w5", writePayload(root_ + "/exact.txt", jsonStr(exact)), 60s), okReply("w5", okStatus));
  EXPECT_EQ(lsize(root_ + "/exact.txt"), static_cast<long long>(kLimit));
  EXPECT_EQ(call("READ_FILE", "r5", pathPayload(root_ + "/exact.txt"), 60s),
            okReply("r5", R"({"content":")" + exact + R"("})"));

  // So is exactly the limit sent with escapes, a line feed every line and a
  // character as a \u surrogate pair: the limit counts the bytes written,
  // not those sent. One byte more is refused.
  std::string lines;
  while (lines.size() < kLimit)
    lines += lines.size() % 4096 == 0 ? "\xF0\x9F\x98\x80<&>\"\\\n" : "text line\n";
  lines.resize(kLimit);
  std::string sent = jsonStr(lines);
  for (std::size_t at; (at = sent.find("\xF0\x9F\x98\x80")) != std::string::npos;)
    sent.replace(at, 4, "\\ud83d\\uDE00");
  EXPECT_EQ(call("WRITE_FILE", "w6", writePayload(root_ + "/escaped.txt", sent), 60s),
            okReply("w6", okStatus));
  EXPECT_TRUE(readAll(root_ + "/escaped.txt") == lines);
  EXPECT_EQ(
      call("WRITE_FILE", "big6",
           writePayload(root_ + "/escaped.txt", sent.substr(0, sent.size() - 1) + "\\n\""), 60s),
      errReply("big6", "ERR_FILE_TOO_LARGE"));
  EXPECT_TRUE(readAll(root_ + "/escaped.txt") == lines);

  EXPECT_TRUE(leftoverTemps(root_).empty());
  EXPECT_TRUE(leftoverTemps(other_).empty());
  std::string log = audit();
  for (const char* id : {"w1", "w2", "w3", "w4", "w5", "w6"})
    EXPECT_NE(log.find(auditLine(id, "ok")), std::string::npos) << id;
  // Reading is not audited.
  EXPECT_EQ(log.find(R"("req_id":"r)"), std::string::npos) << log;
}

TEST_F(FilesTest, RefusedPathsGetTheirCodeAndChangeNothing) {
  const auto outsideBefore = snapshot(outside_);
  const auto evilBefore = snapshot(home_ + "/root-evil");
  const std::string R = root_;
  struct Case {
    std::string type, path, code;
  };
  const std::vector<Case> cases = {
      // Not absolute, empty, or holding a NUL byte.
      {"LIST_DIR", "root/sub", "ERR_PATH_DENIED"},
      {"READ_FILE", "", "ERR_PATH_DENIED"},
      {"READ_FILE", R + "/a.txt" + std::string(1, '\0') + "x", "ERR_PATH_DENIED"},
      {"WRITE_FILE", "new-relative.txt", "ERR_PATH_DENIED"},
      {"WRITE_FILE", "", "ERR_PATH_DENIED"},
      // Outside every root, by name or by climbing out with "..".
      {"READ_FILE", "/etc/passwd", "ERR_PATH_DENIED"},
      {"LIST_DIR", "/", "ERR_PATH_DENIED"},
      {"LIST_DIR", home_, "ERR_PATH_DENIED"},
      {"READ_FILE", R + "/../outside/secret.txt", "ERR_PATH_DENIED"},
      {"LIST_DIR", R + "/sub/../../outside", "ERR_PATH_DENIED"},
      {"WRITE_FILE", R + "/../outside/secret.txt", "ERR_PATH_DENIED"},
      {"WRITE_FILE", R + "/../outside/new.txt", "ERR_PATH_DENIED"},
      {"READ_FILE", R + "-evil/e.txt", "ERR_PATH_DENIED"},
      {"WRITE_FILE", R + "-evil/e.txt", "ERR_PATH_DENIED"},
      // A link in a middle element that leads outside.
      {"LIST_DIR", R + "/escape", "ERR_PATH_DENIED"},
      {"READ_FILE", R + "/escape/secret.txt", "ERR_PATH_DENIED"},
      {"WRITE_FILE", R + "/escape/secret.txt", "ERR_PATH_DENIED"},
      {"WRITE_FILE", R + "/escape/new.txt", "ERR_PATH_DENIED"},
      // A final link leading outside; as a write target any link is refused,
      // also one pointing inside and one pointing nowhere yet.
      {"READ_FILE", R + "/link-out", "ERR_PATH_DENIED"},
      {"WRITE_FILE", R + "/link-out", "ERR_PATH_DENIED"},
      {"WRITE_FILE", R + "/link-in", "ERR_PATH_DENIED"},
      {"WRITE_FILE", R + "/dangling", "ERR_PATH_DENIED"},
      {"WRITE_FILE", R, "ERR_PATH_DENIED"},  // its parent lies outside the roots
      // Size, existence and kind.
      {"READ_FILE", R + "/big", "ERR_FILE_TOO_LARGE"},
      {"READ_FILE", R + "/missing.txt", "ERR_FILE_NOT_FOUND"},
      {"LIST_DIR", R + "/missing", "ERR_FILE_NOT_FOUND"},
      {"READ_FILE", R + "/dangling", "ERR_FILE_NOT_FOUND"},
      {"WRITE_FILE", R + "/nodir/x.txt", "ERR_FILE_NOT_FOUND"},
      {"READ_FILE", R + "/sub", "ERR_NOT_FILE"},
      {"READ_FILE", R + "/fifo", "ERR_NOT_FILE"},
      {"WRITE_FILE", R + "/sub", "ERR_NOT_FILE"},
      {"WRITE_FILE", R + "/fifo", "ERR_NOT_FILE"},
      {"LIST_DIR", R + "/a.txt", "ERR_NOT_DIRECTORY"},
      {"READ_FILE", R + "/a.txt/x", "ERR_NOT_DIRECTORY"},
      {"WRITE_FILE", R + "/a.txt/x", "ERR_NOT_DIRECTORY"},
  };
  std::vector<std::string> writeIDs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    std::string id = "c" + std::to_string(i);
    std::string payload = c.type == "WRITE_FILE" ? writePayload(c.path, R"("pwned")") : pathPayload(c.path);
    if (c.type == "WRITE_FILE") writeIDs.push_back(id);
    EXPECT_EQ(call(c.type, id, payload), errReply(id, c.code)) << c.type << " " << jsonStr(c.path);
  }
  // Content over the limit is refused before the path is looked at.
  std::string over(kLimit + 1, 'q');
  EXPECT_EQ(call("WRITE_FILE", "big", writePayload(R + "/over.txt", jsonStr(over)), 60s), errReply("big", "ERR_FILE_TOO_LARGE"));
  writeIDs.push_back("big");

  EXPECT_EQ(snapshot(outside_), outsideBefore);
  EXPECT_EQ(snapshot(home_ + "/root-evil"), evilBefore);
  EXPECT_EQ(readAll(R + "/a.txt"), "hello\n");
  EXPECT_TRUE(fs::is_symlink(R + "/link-in"));
  EXPECT_FALSE(fs::exists(R + "/nodir"));
  EXPECT_FALSE(fs::exists(R + "/over.txt"));
  EXPECT_TRUE(leftoverTemps(R).empty());
  std::string log = audit();
  for (const auto& id : writeIDs) EXPECT_NE(log.find(auditLine(id, "error")), std::string::npos) << id;
  EXPECT_EQ(log.find(R"("result":"ok")", log.find("file_write")), std::string::npos) << log;
}

TEST_F(FilesTest, MalformedPayloadsAreBadPayloadWithoutAudit) {
  const std::string bad =
      R"({"type":"ERROR","device_id":"","req_id":"ID","payload":{"code":"ERR_BAD_PAYLOAD","message":"invalid payload"}})";
  const std::string p = jsonStr(root_ + "/m.txt");
  struct Case {
    std::string type, payload;  // "" leaves the payload out
  };
  const std::vector<Case> cases = {
      {"LIST_DIR", ""}, {"READ_FILE", ""}, {"WRITE_FILE", ""}, {"GIT_DIFF", ""},
      {"LIST_DIR", "[]"}, {"READ_FILE", R"("x")"}, {"WRITE_FILE", "7"}, {"GIT_DIFF", "true"},
      {"LIST_DIR", R"({"path":5})"}, {"READ_FILE", R"({"path":["a"]})"},
      {"WRITE_FILE", R"({"path":)" + p + R"(,"content":1})"},
      {"WRITE_FILE", R"({"path":)" + p + R"(,"content":{"a":"b"}})"},
      {"WRITE_FILE", R"({"path":false,"content":"x"})"},
      {"GIT_DIFF", R"({"repo_path":1,"file_path":"f.txt"})"},
      {"GIT_DIFF", R"({"repo_path":)" + jsonStr(root_) + R"(,"file_path":["f.txt"]})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    std::string id = "bad" + std::to_string(i);
    std::string frame = c.payload.empty() ? R"({"type":")" + c.type + R"(","req_id":")" + id + R"("})"
                                          : req(c.type, id, c.payload);
    std::string want = bad;
    want.replace(want.find("ID"), 2, id);
    EXPECT_EQ(client_->Request(frame, 10s).value_or("<no reply>"), want) << frame;
  }
  EXPECT_FALSE(fs::exists(root_ + "/m.txt"));
  // A null payload is an empty record: the empty path is refused, and the
  // write is audited as an error.
  EXPECT_EQ(call("WRITE_FILE", "null1", "null"), errReply("null1", "ERR_PATH_DENIED"));
  EXPECT_EQ(call("LIST_DIR", "null2", "null"), errReply("null2", "ERR_PATH_DENIED"));
  std::string log = audit();
  EXPECT_EQ(log.find(R"("req_id":"bad)"), std::string::npos) << log;
  EXPECT_NE(log.find(auditLine("null1", "error")), std::string::npos) << log;
  // The connection still works.
  EXPECT_EQ(call("READ_FILE", "after", pathPayload(root_ + "/a.txt")), okReply("after", R"({"content":"hello\n"})"));
}

// Builders for the expected diff lines.
std::string ctx(const std::string& s, int oldNo, int newNo) {
  return R"({"type":"context","content":")" + s + R"(","line_no":)" + std::to_string(newNo) +
         R"(,"old_line":)" + std::to_string(oldNo) + R"(,"new_line":)" + std::to_string(newNo) + "}";
}
std::string add(const std::string& s, int newNo) {
  return R"({"type":"add","content":")" + s + R"(","line_no":)" + std::to_string(newNo) +
         R"(,"new_line":)" + std::to_string(newNo) + "}";
}
std::string rem(const std::string& s, int oldNo) {
  return R"({"type":"remove","content":")" + s + R"(","line_no":)" + std::to_string(oldNo) +
         R"(,"old_line":)" + std::to_string(oldNo) + "}";
}

TEST_F(FilesTest, GitDiffOfARealRepository) {
  const std::string repo = root_ + "/repo";
  fs::create_directories(repo + "/dir");
  git({"init", "-q", repo});
  git({"-C", repo, "config", "user.email", "dev@example.invalid"});
  git({"-C", repo, "config", "user.name", "Dev"});
  std::string orig;
  for (int i = 1; i <= 20; ++i) orig += "line " + std::to_string(i) + "\n";
  put(repo + "/f.txt", orig);
  put(repo + "/same.txt", "same\n");
  put(repo + "/del.txt", "x\ny\n");
  put(repo + "/staged.txt", "s\n");
  put(repo + "/dir/n.txt", "a\nb\n");
  git({"-C", repo, "add", "."});
  git({"-C", repo, "commit", "-q", "-m", "init"});

  std::string changed = "line 1\nnew A\nnew B\n";
  for (int i = 2; i <= 17; ++i) changed += "line " + std::to_string(i) + "\n";
  changed += "LINE 18\nline 19\nline 20\n";
  put(repo + "/f.txt", changed);
  fs::remove(repo + "/del.txt");
  put(repo + "/staged.txt", "s2\n");
  git({"-C", repo, "add", "staged.txt"});
  put(repo + "/untracked.txt", "u\n");
  put(repo + "/dir/n.txt", "a\r\nb\n");
  fs::create_directory_symlink(repo, root_ + "/repolink");
  fs::create_symlink(other_ + "/o.txt", repo + "/to-other-root");
  fs::create_symlink(outside_ + "/secret.txt", repo + "/to-outside");
  fs::create_directory_symlink(outside_, repo + "/outdir");

  auto diffPayload = [](const std::string& r, const std::string& f) {
    return R"({"repo_path":)" + jsonStr(r) + R"(,"file_path":)" + jsonStr(f) + "}";
  };
  const std::string fDiff =
      R"({"file":"f.txt","old_file":"f.txt","new_file":"f.txt","hunks":[)"
      R"({"old_start":1,"old_lines":4,"new_start":1,"new_lines":6,"lines":[)" +
      ctx("line 1", 1, 1) + "," + add("new A", 2) + "," + add("new B", 3) + "," + ctx("line 2", 2, 4) + "," +
      ctx("line 3", 3, 5) + "," + ctx("line 4", 4, 6) + "]}," +
      R"({"old_start":15,"old_lines":6,"new_start":17,"new_lines":6,"section":"line 14","lines":[)" +
      ctx("line 15", 15, 17) + "," + ctx("line 16", 16, 18) + "," + ctx("line 17", 17, 19) + "," +
      rem("line 18", 18) + "," + add("LINE 18", 20) + "," + ctx("line 19", 19, 21) + "," +
      ctx("line 20", 20, 22) + "]}]}";
  EXPECT_EQ(call("GIT_DIFF", "g1", diffPayload(repo, "f.txt")), okReply("g1", fDiff));
  // An absolute file path, also under the repository's linked spelling.
  EXPECT_EQ(call("GIT_DIFF", "g2", diffPayload(repo, repo + "/f.txt")), okReply("g2", fDiff));
  EXPECT_EQ(call("GIT_DIFF", "g3", diffPayload(root_ + "/repolink", root_ + "/repolink/./f.txt")), okReply("g3", fDiff));
  // A deleted file: one hunk of removals against /dev/null.
  EXPECT_EQ(call("GIT_DIFF", "g4", diffPayload(repo, "del.txt")),
            okReply("g4", R"({"file":"del.txt","old_file":"del.txt","new_file":"/dev/null","hunks":[)"
                          R"({"old_start":1,"old_lines":2,"new_start":0,"new_lines":0,"lines":[)" +
                              rem("x", 1) + "," + rem("y", 2) + "]}]}"));
  // A carriage return ending a line is not part of its content.
  EXPECT_EQ(call("GIT_DIFF", "g5", diffPayload(repo, "dir/n.txt")),
            okReply("g5", R"({"file":"dir/n.txt","old_file":"dir/n.txt","new_file":"dir/n.txt","hunks":[)"
                          R"({"old_start":1,"old_lines":2,"new_start":1,"new_lines":2,"lines":[)" +
                              rem("a", 1) + "," + add("a", 1) + "," + ctx("b", 2, 2) + "]}]}"));
  // Unchanged, staged-only and untracked files have no hunks.
  for (const char* f : {"same.txt", "staged.txt", "untracked.txt"})
    EXPECT_EQ(call("GIT_DIFF", "g6", diffPayload(repo, f)),
              okReply("g6", R"({"file":")" + std::string(f) + R"(","hunks":null})"));

  struct Case {
    std::string repo, file, code;
  };
  const std::vector<Case> refused = {
      {repo, ".", "ERR_PATH_DENIED"},
      {repo, "..", "ERR_PATH_DENIED"},
      {repo, "../a.txt", "ERR_PATH_DENIED"},
      {repo, "dir/../../a.txt", "ERR_PATH_DENIED"},
      {repo, "", "ERR_PATH_DENIED"},
      {repo, root_ + "/a.txt", "ERR_PATH_DENIED"},  // absolute, outside the repository
      {repo, "to-other-root", "ERR_PATH_DENIED"},   // a link out of the repository into another root
      {repo, "to-outside", "ERR_PATH_DENIED"},      // a link out of every root
      {repo, "outdir/secret.txt", "ERR_PATH_DENIED"},
      {repo, "outdir/gone.txt", "ERR_PATH_DENIED"},
      {outside_, "secret.txt", "ERR_PATH_DENIED"},
      {"root/repo", "f.txt", "ERR_PATH_DENIED"},
      {root_ + "/escape", "secret.txt", "ERR_PATH_DENIED"},
      {root_ + "/nothere", "f.txt", "ERR_FILE_NOT_FOUND"},
      {repo, "nodir/f.txt", "ERR_FILE_NOT_FOUND"},
      {root_ + "/a.txt", "f.txt", "ERR_NOT_DIRECTORY"},
      {root_ + "/sub", "inner.txt", "ERR_GIT_DIFF"},  // not a repository
  };
  for (std::size_t i = 0; i < refused.size(); ++i) {
    const auto& c = refused[i];
    std::string id = "gx" + std::to_string(i);
    EXPECT_EQ(call("GIT_DIFF", id, diffPayload(c.repo, c.file)), errReply(id, c.code)) << c.repo << " " << c.file;
  }
  // Diffs are not audited.
  EXPECT_EQ(audit().find(R"("req_id":"g)"), std::string::npos);
}

// With the default set-up the home directory is the only root and can itself
// be listed.
TEST(FilesHomeRoot, HomeItselfIsListable) {
  auto env = makeAgentEnv("2468");
  ASSERT_FALSE(env.home.empty());
  put(env.home + "/h.txt", "h");
  Agent agent(env.home, env.env());
  ASSERT_TRUE(agent.Start()) << agent.stderrText();
  WSClient c;
  ASSERT_TRUE(c.Connect(agent.port()));
  ASSERT_TRUE(c.LoginPIN("2468"));
  std::string reply = c.Request(req("LIST_DIR", "h", R"({"path":)" + jsonStr(env.home + "/") + "}"), 10s).value_or("");
  EXPECT_TRUE(reply.starts_with(R"({"type":"OK","device_id":"","req_id":"h","payload":[)")) << reply;
  EXPECT_NE(reply.find(R"({"name":"h.txt","path":")" + env.home + R"(/h.txt","is_dir":false,"size":1})"),
            std::string::npos) << reply;
  EXPECT_EQ(c.Request(req("LIST_DIR", "p", R"({"path":)" + jsonStr(fs::path(env.home).parent_path()) + "}"), 10s)
                .value_or(""),
            errReply("p", "ERR_PATH_DENIED"));
  agent.Stop();
  fs::remove_all(env.home);
}

// The agent is killed (SIGKILL) while a WRITE_FILE has its temporary file,
// and a save of a state file is left cut short as such a kill leaves it:
// once the agent has started again, nothing of either remains. A file that
// only looks like a temporary file, and the PIN tool's own, stay.
TEST_F(FilesTest, KilledWritesLeaveNoTemporaryFileAfterARestart) {
  const std::string lookalike = root_ + "/.quillstar-write-0123456789abcdef";
  put(lookalike, "mine");
  auto temps = [&] {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(root_))
      if (e.path().filename().string().starts_with(".quillstar-write-") && e.path() != lookalike)
        out.push_back(e.path());
    return out;
  };
  const std::string content = "\"" + std::string(kLimit, 'x') + "\"";
  std::vector<std::string> left;
  // The kill must land while a temporary file exists: a few tries at most.
  for (int attempt = 0; attempt < 10 && left.empty(); ++attempt) {
    if (attempt > 0) {
      ASSERT_TRUE(agent_->Start()) << agent_->stderrText();
      client_ = std::make_unique<WSClient>();
      ASSERT_TRUE(client_->Connect(agent_->port()));
      ASSERT_TRUE(client_->LoginPIN("1357"));
    }
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(client_->Send(req("WRITE_FILE", "w" + std::to_string(i),
                                    writePayload(root_ + "/big" + std::to_string(i), content))));
    auto end = std::chrono::steady_clock::now() + 20s;
    while (temps().empty() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    agent_->Stop();  // SIGKILL
    left = temps();
  }
  ASSERT_FALSE(left.empty()) << "no kill landed in the middle of a write";
  const std::string state = home_ + "/.quillstar/";
  put(state + ".lockout.json.tmp-0123456789abcdef", R"({"devices":{"d)");
  put(state + ".pin.hash.tmp-0123456789abcdef", "$2b$04$");

  ASSERT_TRUE(agent_->Start()) << agent_->stderrText();
  auto end = std::chrono::steady_clock::now() + 5s;
  while (!temps().empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(temps(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(state + ".lockout.json.tmp-0123456789abcdef"));
  EXPECT_TRUE(fs::exists(state + ".pin.hash.tmp-0123456789abcdef"));
  EXPECT_EQ(readAll(lookalike), "mine");
}

// With home as the root, the agent's state directory and its PIN hash (here
// moved elsewhere in home) are still out of reach of every file request,
// through links too; the rest of home, its listing included, is not.
TEST(FilesHomeRoot, StateDirectoryAndPINHashAreClosed) {
  auto env = makeAgentEnv("2468");
  ASSERT_FALSE(env.home.empty());
  const std::string state = env.home + "/.quillstar";
  const std::string pinFile = env.home + "/secrets/pin";
  fs::create_directories(env.home + "/secrets");
  fs::rename(state + "/pin.hash", pinFile);
  fs::create_symlink(state + "/keypair.json", env.home + "/keylink");
  fs::create_directory_symlink(state, env.home + "/statelink");
  auto vars = env.env();
  vars["QUILLSTAR_PIN_HASH_FILE"] = pinFile;
  Agent agent(env.home, vars);
  ASSERT_TRUE(agent.Start()) << agent.stderrText();
  ASSERT_TRUE(fs::exists(state + "/keypair.json"));
  const std::string pinHash = readAll(pinFile), key = readAll(state + "/keypair.json");
  WSClient c;
  ASSERT_TRUE(c.Connect(agent.port()));
  ASSERT_TRUE(c.LoginPIN("2468"));
  const std::string lockout = readAll(state + "/lockout.json"),
                    nonces = readAll(state + "/login-nonces.json");
  auto path = [](const std::string& p) { return R"({"path":)" + jsonStr(p) + "}"; };
  auto write = [](const std::string& p) {
    return R"({"path":)" + jsonStr(p) + R"(,"content":"{}"})";
  };
  struct Case {
    std::string type, payload;
  };
  int n = 0;
  for (const Case& k : {Case{"READ_FILE", path(state + "/keypair.json")},
                        Case{"READ_FILE", path(env.home + "/keylink")},
                        Case{"READ_FILE", path(env.home + "/statelink/keypair.json")},
                        Case{"READ_FILE", path(pinFile)}, Case{"LIST_DIR", path(state)},
                        Case{"LIST_DIR", path(env.home + "/statelink")},
                        Case{"WRITE_FILE", write(state + "/lockout.json")},
                        Case{"WRITE_FILE", write(env.home + "/statelink/login-nonces.json")},
                        Case{"WRITE_FILE", write(pinFile)}}) {
    std::string id = "c" + std::to_string(n++);
    EXPECT_EQ(c.Request(req(k.type, id, k.payload), 10s).value_or(""),
              errReply(id, "ERR_PATH_DENIED"))
        << k.type << " " << k.payload;
  }
  EXPECT_EQ(readAll(pinFile), pinHash);
  EXPECT_EQ(readAll(state + "/keypair.json"), key);
  EXPECT_EQ(readAll(state + "/lockout.json"), lockout);
  EXPECT_EQ(readAll(state + "/login-nonces.json"), nonces);

  std::string listing = c.Request(req("LIST_DIR", "h", path(env.home)), 10s).value_or("");
  EXPECT_TRUE(listing.starts_with(R"({"type":"OK","device_id":"","req_id":"h","payload":[)"))
      << listing;
  EXPECT_NE(listing.find(R"("name":".quillstar")"), std::string::npos) << listing;
  EXPECT_EQ(c.Request(req("WRITE_FILE", "w", write(env.home + "/mine.json")), 10s).value_or(""),
            okReply("w", R"({"status":"ok"})"));
  agent.Stop();
  fs::remove_all(env.home);
}

// git, started by the agent while clients are connected, holds no socket or
// other descriptor of the agent and sees none of its secrets. A stand-in git
// first on the agent's search path records what it was started with.
TEST_F(FilesTest, GitStartsWithOnlyTheStandardDescriptorsAndNoSecret) {
  const std::string bin = home_ + "/fakebin";
  fs::create_directories(bin);
  put(bin + "/git", "#!/bin/sh\nls /proc/self/fd > '" + home_ + "/git-fds'; env > '" + home_ +
                        "/git-env'\n");
  fs::permissions(bin + "/git", fs::perms::owner_all);
  client_.reset();
  agent_.reset();
  std::map<std::string, std::string> env = env_.env();
  env["QUILLSTAR_ALLOWED_PATHS"] = root_;
  env["QUILLSTAR_RELAY_SERVER_TOKEN"] = "relay-server-s3cret";
  env["QUILLSTAR_RELAY_CLIENT_TOKEN"] = "relay-client-s3cret";
  const char* path = std::getenv("PATH");
  env["PATH"] = bin + ":" + (path ? path : "/usr/bin:/bin");
  agent_ = std::make_unique<Agent>(home_, env);
  ASSERT_TRUE(agent_->Start()) << agent_->stderrText();
  client_ = std::make_unique<WSClient>();
  ASSERT_TRUE(client_->Connect(agent_->port()));
  ASSERT_TRUE(client_->LoginPIN("1357"));
  WSClient other;  // one more connection open in the agent
  ASSERT_TRUE(other.Connect(agent_->port()));

  std::string r = call("GIT_DIFF", "g1", R"({"repo_path":)" + jsonStr(root_) + R"(,"file_path":"a.txt"})");
  EXPECT_EQ(jsonString(r, "type"), "OK") << r;
  // ls opens the directory it lists as the lowest free descriptor: 3.
  EXPECT_EQ(readAll(home_ + "/git-fds"), "0\n1\n2\n3\n");
  std::string seen = readAll(home_ + "/git-env");
  EXPECT_NE(seen.find("QUILLSTAR_DEVICE_ID=dev-1"), std::string::npos) << seen;
  for (const std::string& secret : {env_.secret, std::string("relay-server-s3cret"),
                                    std::string("relay-client-s3cret")})
    EXPECT_EQ(seen.find(secret), std::string::npos) << secret << " in " << seen;
}

}  // namespace
