#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "files/detail.h"
#include "files/files.h"
#include "files/testutil.h"
#include "jsoncodec/writer.h"

namespace files {
namespace {

using testutil::errText;
using testutil::get;
using testutil::put;
using testutil::TempDir;

class Ops : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(t / "root");
    std::filesystem::create_directories(t / "other");
    std::filesystem::create_directories(t / "outside");
    put(t / "outside/secret", "secret");
    testutil::link(t / "outside", t / "root/out");
    testutil::link(t / "outside/secret", t / "root/secretlink");
    testutil::link(t / "other", t / "root/toother");
    m = NewManager({t / "root", t / "other"});
  }
  // Names in dir that a write left behind.
  std::vector<std::string> tempFiles(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().starts_with(kTempPrefix)) out.push_back(e.path());
    return out;
  }
  TempDir t;
  Manager m;
};

TEST_F(Ops, ListDirSortsByByteAndNeverCallsALinkADirectory) {
  put(t / "other/b", "bb");
  put(t / "other/B", "B");
  put(t / "other/.hidden", "");
  std::filesystem::create_directories(t / "other/a");
  testutil::link(t / "other/a", t / "other/ln");
  // Listed through a link: paths keep the client's spelling.
  auto got = m.ListDir(t / "root/toother/");
  ASSERT_TRUE(got) << errText(got.error());
  std::vector<std::string> names;
  for (const auto& e : *got) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "B", "a", "b", "ln"}));
  const Entry& b = (*got)[3];
  EXPECT_EQ(b.Path, t / "root/toother/b");
  EXPECT_FALSE(b.IsDir);
  EXPECT_EQ(b.Size, 2);
  EXPECT_TRUE((*got)[2].IsDir);
  const Entry& ln = (*got)[4];
  EXPECT_FALSE(ln.IsDir);
  EXPECT_EQ(ln.Size, static_cast<std::int64_t>((t / "other/a").size()));  // the link's own size

  jsoncodec::Writer w;
  WriteJSON(w, b);
  EXPECT_EQ(w.str(), R"({"name":"b","path":")" + t / "root/toother/b" + R"(","is_dir":false,"size":2})");
  jsoncodec::Writer empty;
  WriteJSON(empty, std::vector<Entry>{});
  EXPECT_EQ(empty.str(), "[]");
}

TEST_F(Ops, TheOnlyRootItselfCanBeListed) {
  put(t / "home/f", "x");
  Manager home = NewManager({t / "home"});
  auto got = home.ListDir(t / "home");
  ASSERT_TRUE(got) << errText(got.error());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().Path, t / "home/f");
  EXPECT_EQ(testutil::errOf(home.ListDir(t.path())), Errc::PathDenied);
}

// The agent's state directory and its PIN hash file lie inside the home
// root, yet no request reaches them: not as written, not through a link, not
// through a second spelling of the area itself.
TEST_F(Ops, ClosedAreasAreOutsideEveryRoot) {
  put(t / "home/.state/keypair.json", "key");
  put(t / "home/.statement", "mine");  // a sibling whose name only starts alike
  put(t / "home/pin.hash", "hash");
  put(t / "home/f", "f");
  testutil::link(t / "home/.state", t / "home/statelink");
  testutil::link(t / "home/.state/keypair.json", t / "home/keylink");
  testutil::link(t / "home/pin.hash", t / "home/pinlink");
  testutil::link(t / "home/.state", t / "stateviaother");
  Manager home = NewManager({t / "home"}, {t / "stateviaother", t / "home/pin.hash"});
  EXPECT_EQ(home.closedAreas(), (std::vector<std::string>{t / "stateviaother", t / "home/.state",
                                                          t / "home/pin.hash"}));
  struct Case {
    std::string name;
    std::error_code got;
  };
  for (const Case& c : {
           Case{"list the state dir", testutil::errOf(home.ListDir(t / "home/.state"))},
           Case{"list it through a link", testutil::errOf(home.ListDir(t / "home/statelink"))},
           Case{"read a key", testutil::errOf(home.ReadFile(t / "home/.state/keypair.json"))},
           Case{"read it with dots",
                testutil::errOf(home.ReadFile(t / "home/x/../.state/keypair.json"))},
           Case{"read it through a dir link",
                testutil::errOf(home.ReadFile(t / "home/statelink/keypair.json"))},
           Case{"read it through a file link", testutil::errOf(home.ReadFile(t / "home/keylink"))},
           Case{"read the PIN hash", testutil::errOf(home.ReadFile(t / "home/pin.hash"))},
           Case{"read it through a link", testutil::errOf(home.ReadFile(t / "home/pinlink"))},
           Case{"replace a key", home.WriteFile(t / "home/.state/keypair.json", "x")},
           Case{"add a state file", home.WriteFile(t / "home/.state/new", "x")},
           Case{"write through a dir link", home.WriteFile(t / "home/statelink/keypair.json", "x")},
           Case{"replace the state dir", home.WriteFile(t / "home/.state", "x")},
           Case{"replace the PIN hash", home.WriteFile(t / "home/pin.hash", "x")},
       }) {
    EXPECT_EQ(c.got, Errc::PathDenied) << c.name;
  }
  EXPECT_EQ(get(t / "home/.state/keypair.json"), "key");
  EXPECT_EQ(get(t / "home/pin.hash"), "hash");
  EXPECT_FALSE(std::filesystem::exists(t / "home/.state/new"));
  EXPECT_TRUE(tempFiles(t / "home/.state").empty());

  // The rest of home stays open, and its listing still shows the state
  // directory's name.
  auto listed = home.ListDir(t / "home");
  ASSERT_TRUE(listed) << errText(listed.error());
  std::vector<std::string> names;
  for (const auto& e : *listed) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{".state", ".statement", "f", "keylink", "pin.hash",
                                             "pinlink", "statelink"}));
  EXPECT_EQ(home.ReadFile(t / "home/.statement").value_or(""), "mine");
  EXPECT_FALSE(home.WriteFile(t / "home/f", "g"));
  EXPECT_EQ(get(t / "home/f"), "g");
}

// What a write killed half-way leaves, its record and its temporary file,
// is removed at the next start; a record still held by a write going on,
// and every file that no record names, stay.
TEST_F(Ops, InterruptedWritesAreRemovedAndNothingElse) {
  const std::string records = t / "records";
  std::filesystem::create_directories(records);
  m.SetWriteRecords(records);
  // Writes that end leave no record behind.
  EXPECT_FALSE(m.WriteFile(t / "root/done", "x"));
  EXPECT_EQ(m.WriteFile(t / "root/nodir/x", "x"), Errc::FileNotFound);
  EXPECT_TRUE(std::filesystem::is_empty(records));

  auto record = [&](const std::string& random, const std::string& parent) {
    detail::WriteRecord r;
    ASSERT_TRUE(r.Make(records, random, parent));
    r.Abandon();  // as a kill leaves it
  };
  auto temp = [](const std::string& dir, const std::string& random) {
    return dir + "/" + std::string(kTempPrefix) + random;
  };
  // Killed after making the temporary file, in either root.
  record("0123456789abcdef", t / "root");
  put(temp(t / "root", "0123456789abcdef"), "partial");
  record("fedcba9876543210", t / "other");
  put(temp(t / "other", "fedcba9876543210"), "partial");
  // Killed before making it; killed in a directory removed since; and a
  // record whose name now holds a link instead of a file.
  record("00000000000000aa", t / "root");
  record("00000000000000bb", t / "gone");
  record("00000000000000cc", t / "root");
  testutil::link(t / "outside/secret", temp(t / "root", "00000000000000cc"));
  // A write that is still going on (in another process, as far as the
  // clean-up can tell): its record is held.
  detail::WriteRecord live;
  ASSERT_TRUE(live.Make(records, "1111111111111111", t / "root"));
  put(temp(t / "root", "1111111111111111"), "in progress");
  // Files that no record names.
  put(temp(t / "root", "2222222222222222"), "not ours");
  put(records + "/notes", "not a record");

  EXPECT_EQ(RemoveInterruptedWrites(records), 2);
  auto names = [](const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(tempFiles(t / "other"), std::vector<std::string>{});
  EXPECT_EQ(tempFiles(t / "root").size(), 3u);
  for (const char* stays : {"00000000000000cc", "1111111111111111", "2222222222222222"})
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(temp(t / "root", stays))))
        << stays;
  EXPECT_EQ(get(t / "outside/secret"), "secret");
  EXPECT_EQ(names(records), (std::vector<std::string>{"1111111111111111", "notes"}));
  live.Drop();
  EXPECT_EQ(names(records), std::vector<std::string>{"notes"});
  EXPECT_EQ(RemoveInterruptedWrites(t / "missing"), 0);
}

TEST_F(Ops, ErrorsAreFixedCodes) {
  put(t / "root/file", "x");
  std::filesystem::create_directories(t / "root/dir");
  ASSERT_EQ(::mkfifo((t / "root/fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::error_code got;
    Errc want;
  };
  const std::string content = "new";
  for (const Case& c : {
           Case{"list a file", testutil::errOf(m.ListDir(t / "root/file")), Errc::NotDirectory},
           Case{"list missing", testutil::errOf(m.ListDir(t / "root/nope")), Errc::FileNotFound},
           Case{"list through link out", testutil::errOf(m.ListDir(t / "root/out")), Errc::PathDenied},
           Case{"list relative", testutil::errOf(m.ListDir("root")), Errc::PathDenied},
           Case{"read a directory", testutil::errOf(m.ReadFile(t / "root/dir")), Errc::NotFile},
           Case{"read a pipe", testutil::errOf(m.ReadFile(t / "root/fifo")), Errc::NotFile},
           Case{"read missing", testutil::errOf(m.ReadFile(t / "root/nope")), Errc::FileNotFound},
           Case{"read through link out", testutil::errOf(m.ReadFile(t / "root/secretlink")),
                Errc::PathDenied},
           Case{"read through middle link", testutil::errOf(m.ReadFile(t / "root/out/secret")),
                Errc::PathDenied},
           Case{"read nul", testutil::errOf(m.ReadFile(std::string("/\0", 2))), Errc::InvalidPath},
           Case{"write relative", m.WriteFile("root/x", content), Errc::PathDenied},
           Case{"write empty path", m.WriteFile("", content), Errc::InvalidPath},
           Case{"write outside", m.WriteFile(t / "outside/new", content), Errc::PathDenied},
           Case{"write through middle link", m.WriteFile(t / "root/out/new", content),
                Errc::PathDenied},
           Case{"write through dotdot", m.WriteFile(t / "root/../outside/new", content),
                Errc::PathDenied},
           Case{"write to a link", m.WriteFile(t / "root/secretlink", content), Errc::PathDenied},
           Case{"write to a directory", m.WriteFile(t / "root/dir", content), Errc::NotFile},
           Case{"write to a pipe", m.WriteFile(t / "root/fifo", content), Errc::NotFile},
           Case{"write under a file", m.WriteFile(t / "root/file/x", content), Errc::NotDirectory},
           Case{"write into missing dir", m.WriteFile(t / "root/nodir/x", content),
                Errc::FileNotFound},
       }) {
    EXPECT_EQ(c.got, c.want) << c.name << ": " << errText(c.got);
  }
  // Nothing changed outside, and nothing was created anywhere.
  EXPECT_EQ(get(t / "outside/secret"), "secret");
  EXPECT_FALSE(std::filesystem::exists(t / "outside/new"));
  EXPECT_FALSE(std::filesystem::exists(t / "root/nodir"));
  EXPECT_TRUE(std::filesystem::is_symlink(t / "root/secretlink"));
  EXPECT_TRUE(tempFiles(t / "root").empty());
}

TEST_F(Ops, WriteToALinkPointingInsideIsRefusedToo) {
  put(t / "root/real", "old");
  testutil::link(t / "root/real", t / "root/inlink");
  EXPECT_EQ(m.WriteFile(t / "root/inlink", "new"), Errc::PathDenied);
  EXPECT_EQ(get(t / "root/real"), "old");
}

TEST_F(Ops, SizeLimitIsInclusive) {
  std::string exact(kMaxFileSize, 'x');
  EXPECT_FALSE(m.WriteFile(t / "root/big", exact));
  auto read = m.ReadFile(t / "root/big");
  ASSERT_TRUE(read) << errText(read.error());
  EXPECT_EQ(read->size(), kMaxFileSize);

  std::string over = exact + "y";
  EXPECT_EQ(m.WriteFile(t / "root/big", over), Errc::FileTooLarge);
  EXPECT_EQ(m.WriteFile("not even absolute", over), Errc::FileTooLarge);  // size comes first
  put(t / "root/big", over);
  EXPECT_EQ(testutil::errOf(m.ReadFile(t / "root/big")), Errc::FileTooLarge);
}

TEST_F(Ops, WriteModes) {
  mode_t old = ::umask(077);
  std::error_code fresh = m.WriteFile(t / "root/toother/new.txt", "hello");  // via a link dir
  ::umask(old);
  EXPECT_FALSE(fresh) << errText(fresh);
  EXPECT_EQ(get(t / "other/new.txt"), "hello");
  EXPECT_EQ(testutil::modeOf(t / "other/new.txt"), 0644u);

  put(t / "root/run.sh", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((t / "root/run.sh").c_str(), 0755), 0);
  EXPECT_FALSE(m.WriteFile(t / "root/run.sh", "#!/bin/sh\necho hi\n"));
  EXPECT_EQ(testutil::modeOf(t / "root/run.sh"), 0755u);
  EXPECT_EQ(get(t / "root/run.sh"), "#!/bin/sh\necho hi\n");

  // Only the nine permission bits carry over, never set-user-id.
  ASSERT_EQ(::chmod((t / "root/run.sh").c_str(), 04750), 0);
  EXPECT_FALSE(m.WriteFile(t / "root/run.sh", "x"));
  EXPECT_EQ(testutil::modeOf(t / "root/run.sh"), 0750u);
  EXPECT_TRUE(tempFiles(t / "root").empty());
}

// A write that fails after its temporary file exists (here: the file-size
// limit cuts the data short, which binds even for root) leaves the old
// target and no temporary file.
TEST_F(Ops, FailedWriteLeavesOldContentAndNoTempFile) {
  put(t / "root/keep", "old content");
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::error_code ec = m.WriteFile(t / "root/keep", std::string(8192, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(ec, Errc::WriteFailed);
  EXPECT_EQ(get(t / "root/keep"), "old content");
  EXPECT_TRUE(tempFiles(t / "root").empty());
}

// The file a write replaced stays referenced until its handle goes (freeing
// a large file's blocks then happens after the reply); a write that creates
// a file replaces nothing.
TEST_F(Ops, ReplacedFileIsHeldUntilItsHandleGoes) {
  const std::string gone = t / "root/doc" + " (deleted)";
  auto refsToReplaced = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec).string() == gone) ++n;
    }
    return n;
  };
  put(t / "root/doc", "old");
  {
    ReplacedFile replaced;
    ASSERT_FALSE(m.WriteFile(t / "root/doc", "new", &replaced));
    EXPECT_TRUE(replaced.held());
    EXPECT_EQ(get(t / "root/doc"), "new");
    EXPECT_EQ(refsToReplaced(), 1);
  }
  EXPECT_EQ(refsToReplaced(), 0);

  ReplacedFile none;
  ASSERT_FALSE(m.WriteFile(t / "root/fresh", "x", &none));
  EXPECT_FALSE(none.held());
  EXPECT_TRUE(tempFiles(t / "root").empty());
}

// Readers racing two writers only ever see one complete version.
TEST_F(Ops, ReadersSeeOldOrNewNeverPartial) {
  const std::string a(256 * 1024, 'a'), b(64 * 1024, 'b');
  ASSERT_FALSE(m.WriteFile(t / "root/f", a));
  constexpr int kWrites = 40;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  {
    std::jthread reader([&] {
      for (int i = 0; i < 100000 && !done; ++i) {
        auto got = m.ReadFile(t / "root/f");
        if (!got || (*got != a && *got != b)) ++bad;
        ++reads;
      }
    });
    std::jthread w1([&] {
      for (int i = 0; i < kWrites; ++i)
        if (m.WriteFile(t / "root/f", b)) ++bad;
    });
    std::jthread w2([&] {
      for (int i = 0; i < kWrites; ++i)
        if (m.WriteFile(t / "root/f", a)) ++bad;
    });
    w1.join();
    w2.join();
    done = true;
  }
  EXPECT_EQ(bad, 0);
  EXPECT_GT(reads, 0);
  std::string last = get(t / "root/f");
  EXPECT_TRUE(last == a || last == b);
  EXPECT_TRUE(tempFiles(t / "root").empty());
}

}  // namespace
}  // namespace files
