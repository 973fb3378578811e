// quillstar ls, cat, get, put and diff against the real agent: any bytes
// of any size in bounded memory, refusals, cut transfers, and the diff of
// a real repository.
#include <random>

#include "fixture.h"

namespace clienttest {
namespace {

TEST_F(ClientTest, FilesRoundTripAndRefusals) {
  pairAndLogin();
  std::string local = ae_.home + "/local.txt";
  std::string text = "héllo <files> & more\n";
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
  writeFile(local, text);
  auto r = q({"put", local, ae_.home + "/remote.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readAll(ae_.home + "/remote.txt"), text);
  EXPECT_EQ(q({"cat", ae_.home + "/remote.txt"}).out, text);
  EXPECT_EQ(q({"cat", "remote.txt"}).out, text);  // relative to the agent's home
  r = q({"get", ae_.home + "/remote.txt", ae_.home + "/back.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readAll(ae_.home + "/back.txt"), text);
  r = q({"ls", ae_.home});
  EXPECT_NE(r.out.find("remote.txt\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("d         4096  cfg/\n"), std::string::npos) << r.out;
  EXPECT_NE(q({"ls", "--json", ae_.home}).out.find("\"name\":\"remote.txt\""), std::string::npos);

  r = q({"cat", "/etc/hostname"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "quillstar: /etc/hostname is outside the folders the agent allows: use a path inside them\n");
  r = q({"get", ae_.home + "/missing.txt", ae_.home + "/m.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quillstar: " + ae_.home + "/missing.txt does not exist on the agent\n");
  EXPECT_FALSE(fs::exists(ae_.home + "/m.txt"));
  // A new file in a folder that is not there: the folder is named.
  r = q({"put", local, ae_.home + "/nofolder/new.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quillstar: the folder " + ae_.home +
                       "/nofolder does not exist on the agent: create it first\n");
  // The agent's state directory is outside every root, for reading and
  // writing alike.
  for (const std::string& path :
       {ae_.home + "/.quillstar/keypair.json", ae_.home + "/.quillstar/planted"}) {
    SCOPED_TRACE(path);
    const std::string outside =
        "quillstar: " + path + " is outside the folders the agent allows: use a path inside them\n";
    r = q({"get", path, ae_.home + "/stolen"});
    EXPECT_EQ(r.status, 1);
    if (path.ends_with("keypair.json")) {
      EXPECT_EQ(r.err, outside);
    }
    r = q({"put", local, path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, outside);
  }
  EXPECT_FALSE(fs::exists(ae_.home + "/stolen"));
  EXPECT_FALSE(fs::exists(ae_.home + "/.quillstar/planted"));
  // Nothing half-made on either side.
  EXPECT_EQ(leftovers(ae_.home), std::vector<std::string>{});
  EXPECT_EQ(leftovers(ae_.home + "/.quillstar"), std::vector<std::string>{});
}

// Every byte value, then pseudo-random bytes up to size.
std::string binaryContent(std::size_t size) {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  std::mt19937_64 rng(25);
  while (s.size() < size) {
    std::uint64_t v = rng();
    s.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  s.resize(size);
  return s;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The client's peak resident memory (KiB) over one run of it, or -1.
long peakKiBOfRun(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
  std::vector<std::string> argv = args, envs = childEnv(env);
  auto a = cstrs(argv), e = cstrs(envs);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  rusage ru{};
  while (::wait4(pid, &st, 0, &ru) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? ru.ru_maxrss : -1;
}

// A file far larger than what either side may hold goes each way: neither
// the agent's nor the client's memory grows with it. Measured against a
// transfer of a small file, with freed memory reused at once also under
// the address sanitizer (whose quarantine would otherwise keep every
// buffer that went through).
// As scp's users expect: a folder named without its slash takes the file,
// a file named as the target is replaced, and "-" is standard input for put
// and standard output for get.
TEST_F(ClientTest, PutIntoAFolderAndDashForStandardInputAndOutput) {
  pairAndLogin();
  fs::create_directory(ae_.home + "/dir");
  const std::string local = ae_.home + "/local.bin";
  const std::string bytes("a\0\xff\n", 4);
  writeFile(local, bytes);
  auto r = q({"put", local, "dir"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readAll(ae_.home + "/dir/local.bin"), bytes);
  r = q({"put", "-", "dir/piped"}, bytes + "more");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readAll(ae_.home + "/dir/piped"), bytes + "more");
  r = q({"get", "dir/piped", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, bytes + "more");
  EXPECT_FALSE(fs::exists("-"));
  r = q({"put", local, "dir/piped"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readAll(ae_.home + "/dir/piped"), bytes);
  r = q({"put", "-", "dir"}, "x");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("name the file to write on the agent"), std::string::npos) << r.err;
}

TEST_F(ClientTest, LargeFilesGoEachWayInBoundedMemory) {
  agent_.reset();
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string small =
      std::string(asan ? asan : "") + ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64";
  agentEnv_["ASAN_OPTIONS"] = small;
  agent_ = std::make_unique<Agent>(ae_.home, agentEnv_);
  ASSERT_TRUE(agent_->Start());
  pairAndLogin();
  auto env = clientEnv();
  env["ASAN_OPTIONS"] = small;
  constexpr off_t kLarge = 160ll << 20;
  const std::string big = ae_.home + "/big.bin", tiny = ae_.home + "/tiny.bin";
  { std::ofstream(big, std::ios::binary) << "x"; }
  ASSERT_EQ(::truncate(big.c_str(), kLarge), 0);
  writeFile(tiny, std::string(1 << 20, 'y'));
  const std::string status = "/proc/" + std::to_string(agent_->pid()) + "/status";

  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), binPath("quillstar"));
    return peakKiBOfRun(args, env);
  };
  long tinyGet = run({"get", tiny, ae_.home + "/tiny-back"});
  ASSERT_GT(tinyGet, 0);
  const long long agentBefore = procField(status, "VmHWM:");
  long bigGet = run({"get", big, ae_.home + "/big-back"});
  ASSERT_GT(bigGet, 0);
  EXPECT_EQ(fs::file_size(ae_.home + "/big-back"), std::uintmax_t(kLarge));
  long tinyPut = run({"put", ae_.home + "/tiny-back", ae_.home + "/tiny-put"});
  long bigPut = run({"put", ae_.home + "/big-back", ae_.home + "/big-put"});
  ASSERT_GT(tinyPut, 0);
  ASSERT_GT(bigPut, 0);
  EXPECT_EQ(fs::file_size(ae_.home + "/big-put"), std::uintmax_t(kLarge));
  // KiB: a few records' buffers, nowhere near the file's 160 MiB.
  EXPECT_LT(bigGet - tinyGet, 48l << 10);
  EXPECT_LT(bigPut - tinyPut, 48l << 10);
  EXPECT_LT(procField(status, "VmHWM:") - agentBefore, 48ll << 10);
}

TEST_F(ClientTest, AnyBytesOfAnySizeThroughPutGetAndCat) {
  // The agent makes new files as open(2) does under its creation mask.
  mode_t old = ::umask(027);
  agent_->Stop();
  bool started = agent_->Start();
  ::umask(old);
  ASSERT_TRUE(started);
  pairAndLogin();
  // Past the 10 MiB that the text path takes.
  const std::string content = binaryContent((11u << 20) + 7);
  const std::string local = ae_.home + "/local.bin", remote = ae_.home + "/remote.bin";
  writeFile(local, content);
  auto r = q({"put", local, remote});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(readAll(remote) == content) << "put changed the bytes";
  EXPECT_EQ(modeOf(remote), 0640u);

  r = q({"get", remote, ae_.home + "/back.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(readAll(ae_.home + "/back.bin") == content) << "get changed the bytes";
  EXPECT_EQ(modeOf(ae_.home + "/back.bin"), 0666u & ~old);  // as get always made it
  r = q({"cat", remote});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == content) << "cat changed the bytes: " << r.out.size() << " came";

  // A file that exists keeps its mode; an empty one is a file too.
  ASSERT_EQ(::chmod(remote.c_str(), 0751), 0);
  writeFile(local, std::string("\0\xff\n", 3));
  r = q({"put", local, remote});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readAll(remote), std::string("\0\xff\n", 3));
  EXPECT_EQ(modeOf(remote), 0751u);
  writeFile(local, "");
  ASSERT_EQ(q({"put", local, ae_.home + "/empty"}).status, 0);
  EXPECT_TRUE(fs::exists(ae_.home + "/empty"));
  EXPECT_EQ(q({"cat", ae_.home + "/empty"}).out, "");
  EXPECT_EQ(leftovers(ae_.home), std::vector<std::string>{});
}

// A transfer cut in the middle leaves no partial file and no temporary
// file, on the agent (a put whose client is killed) or here (a get
// interrupted or cut off).
TEST_F(ClientTest, CutTransfersLeaveNothingBehind) {
  pairAndLogin();
  const std::string pending = ae_.home + "/.quillstar/pending-writes";
  // put from a pipe that the test fills slowly, killed half-way.
  const std::string fifo = ae_.home + "/slow";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  pid_t client = spawnClient({binPath("quillstar"), "put", fifo, ae_.home + "/target.bin"},
                             clientEnv(), ae_.home + "/put.out");
  int w = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  const std::string chunk = binaryContent(1 << 20);
  ASSERT_EQ(::write(w, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  // The agent is writing: its temporary file and its record are there.
  EXPECT_TRUE(eventually([&] {
    auto names = leftovers(ae_.home);
    std::error_code ec;
    return names.size() == 1 && fs::file_size(ae_.home + "/" + names[0], ec) == chunk.size();
  })) << readAll(ae_.home + "/put.out.err");
  EXPECT_FALSE(fs::is_empty(pending));
  ::kill(client, SIGKILL);
  EXPECT_EQ(waitExit(client), 128 + SIGKILL);
  ::close(w);
  EXPECT_TRUE(eventually([&] { return leftovers(ae_.home).empty() && fs::is_empty(pending); }))
      << "left: " << (leftovers(ae_.home).empty() ? "" : leftovers(ae_.home)[0]);
  EXPECT_FALSE(fs::exists(ae_.home + "/target.bin"));

  // get through a relay that stops passing anything half-way: Ctrl-C,
  // SIGKILL, or the connection's end.
  {
    std::ofstream big(ae_.home + "/big.bin", std::ios::binary);
    big << binaryContent(1 << 20);
  }
  fs::resize_file(ae_.home + "/big.bin", 256u << 20);
  const std::string here = ae_.home + "/here";
  fs::create_directories(here);
  // Bytes have come into a file of the folder that the get holds open,
  // whether the file has a name yet or not.
  auto writing = [&](pid_t pid) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code ec2;
      if (fs::read_symlink(e.path(), ec2).string().starts_with(here + "/") &&
          fs::file_size(e.path(), ec2) > 0 && !ec2)
        return true;
    }
    return false;
  };
  enum class end { interrupt, kill, cut };
  for (end how : {end::interrupt, end::kill, end::cut}) {
    SCOPED_TRACE(how == end::interrupt ? "Ctrl-C" : how == end::kill ? "SIGKILL" : "cut");
    relay r(agent_->port());
    pid_t get = spawnClient({binPath("quillstar"), "get", ae_.home + "/big.bin", here + "/big.bin"},
                            clientEnv(r.port()), ae_.home + "/get.out");
    ASSERT_TRUE(eventually([&] { return writing(get); }));
    r.freeze(true);
    if (how == end::interrupt) {
      ::kill(get, SIGINT);
      EXPECT_EQ(waitExit(get), 128 + SIGINT);
    } else if (how == end::kill) {
      ::kill(get, SIGKILL);
      EXPECT_EQ(waitExit(get), 128 + SIGKILL);
    } else {
      r.cut();
      EXPECT_EQ(waitExit(get), 255) << readAll(ae_.home + "/get.out.err");
    }
    EXPECT_TRUE(fs::is_empty(here)) << fs::directory_iterator(here)->path();
  }
}

TEST_F(ClientTest, DiffOfARealRepository) {
  pairAndLogin();
  std::string repo = ae_.home + "/repo";
  fs::create_directories(repo);
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/git", "-C", repo});
    return runProgram(args, {{"HOME", ae_.home},
                             {"GIT_AUTHOR_NAME", "t"},
                             {"GIT_AUTHOR_EMAIL", "t@x"},
                             {"GIT_COMMITTER_NAME", "t"},
                             {"GIT_COMMITTER_EMAIL", "t@x"}});
  };
  ASSERT_EQ(git({"init", "-q"}).status, 0);
  writeFile(repo + "/a.txt", "one\ntwo\nthree\n");
  ASSERT_EQ(git({"add", "a.txt"}).status, 0);
  ASSERT_EQ(git({"commit", "-q", "-m", "x"}).status, 0);
  writeFile(repo + "/a.txt", "one\nTWO\nthree\nfour\n");
  auto r = q({"diff", repo, "a.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "--- a/a.txt\n+++ b/a.txt\n@@ -1,3 +1,4 @@\n one\n-two\n+TWO\n three\n+four\n");
  // The same hunk lines as git's own diff (its header lines aside).
  auto g = git({"diff", "--no-color", "--", "a.txt"});
  EXPECT_NE(g.out.find("@@ -1,3 +1,4 @@\n one\n-two\n+TWO\n three\n+four\n"), std::string::npos);
  EXPECT_NE(q({"diff", "--json", repo, "a.txt"}).out.find("\"type\":\"add\""), std::string::npos);
  r = q({"diff", ae_.home, "x.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("git diff failed"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace clienttest
