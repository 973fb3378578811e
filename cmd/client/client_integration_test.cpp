// quillstar against the real agent binary on a loopback port with a
// temporary HOME: pairing, login, exec, attach through a pseudo-terminal of
// the test, roaming through a relay that the test cuts, files and diffs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <png.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "testclient.h"

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

extern char** environ;

namespace {

using namespace qstest;
namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// What a write left half-made in dir: the agent's temporary files and
// those of an atomic replace.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename();
    if (name.starts_with(".quillstar-write-") || name.find(".tmp-") != std::string::npos)
      out.push_back(name);
  }
  return out;
}

template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 10000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ae_ = makeAgentEnv("1234");
    ASSERT_FALSE(ae_.home.empty());
    agentEnv_ = ae_.env();
    agentEnv_["QUILLSTAR_RELAY_CLIENT_TOKEN"] = "relay-token";
    agent_ = std::make_unique<Agent>(ae_.home, agentEnv_);
    ASSERT_TRUE(agent_->Start());
    cfg_ = ae_.home + "/cfg";
  }
  void TearDown() override {
    agent_.reset();
    fs::remove_all(ae_.home);
  }

  std::map<std::string, std::string> clientEnv(unsigned short port = 0) const {
    return {{"HOME", ae_.home},
            {"XDG_CONFIG_HOME", cfg_},
            {"QUILLSTAR_URL", "ws://127.0.0.1:" + std::to_string(port ? port : agent_->port()) + "/ws"}};
  }
  // Through port, with keep-alive and reconnect timing short enough for
  // outages of a second or two.
  std::map<std::string, std::string> quickReconnectEnv(unsigned short port) const {
    auto env = clientEnv(port);
    env["QUILLSTAR_PING_MS"] = "200";
    env["QUILLSTAR_BACKOFF_MAX_MS"] = "300";
    return env;
  }
  RunResult q(std::vector<std::string> args, const std::string& in = "") {
    args.insert(args.begin(), binPath("quillstar"));
    return runProgram(args, clientEnv(), in);
  }
  // What the agent's binary prints for flag (--print-pairing, --print-qr)
  // with this test's HOME and port; it must succeed.
  std::string agentPrints(const std::string& flag) {
    auto env = agentEnv_;
    env["HOME"] = ae_.home;
    env["QUILLSTAR_PORT"] = std::to_string(agent_->port());
    auto r = runProgram({binPath("quillstar-server"), flag}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  std::string printPairing() { return agentPrints("--print-pairing"); }
  void pairAndLogin() {
    auto p = q({"pair", printPairing()});
    ASSERT_EQ(p.status, 0) << p.err;
    auto l = q({"login"}, "1234\n");
    ASSERT_EQ(l.status, 0) << l.err;
  }
  // Pairs under name from the QR code in image, logs in and runs a command
  // through that name.
  void pairFromImageAndLogin(const std::string& image, const std::string& name) {
    auto r = q({"pair", "--name", name, "--image", image});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("paired with " + name), std::string::npos) << r.out;
    r = q({"login"}, "1234\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(q({"-a", name, "exec", "echo", "paired"}).out, "paired\n");
  }

  AgentEnv ae_;
  std::map<std::string, std::string> agentEnv_;
  std::unique_ptr<Agent> agent_;
  std::string cfg_;
};

TEST_F(ClientTest, PairLoginLogoutAndTheirFailures) {
  std::string payload = printPairing();
  ASSERT_EQ(std::count(payload.begin(), payload.end(), '\n'), 1);
  // Like --print-qr: a payload that fails the checks prints nothing.
  auto noToken = agentEnv_;
  noToken.erase("QUILLSTAR_RELAY_CLIENT_TOKEN");
  noToken["HOME"] = ae_.home;
  auto bad = runProgram({binPath("quillstar-server"), "--print-pairing"}, noToken);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("invalid pairing payload"), std::string::npos) << bad.err;
  // Before pairing, and before login, each failure says what to do; both
  // are the client's own (255), not the command's.
  auto r = q({"exec", "true"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("no agent is paired"), std::string::npos) << r.err;
  r = q({"pair", "-"}, payload);
  ASSERT_EQ(r.status, 0) << r.err;
  r = q({"exec", "true"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "quillstar: login required: run \"quillstar login\"\n");

  struct stat st {};
  ASSERT_EQ(::stat((cfg_ + "/quillstar").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (auto& e : fs::directory_iterator(cfg_ + "/quillstar")) {
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }

  r = q({"login"}, "9999\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("wrong PIN"), std::string::npos) << r.err;
  r = q({"login"}, "1234\n");
  ASSERT_EQ(r.status, 0) << r.err;
  r = q({"exec", "echo", "ok"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(r.err.find("eyJ"), std::string::npos);  // the token is never printed

  // A second client holding the same token is refused once the first logs out.
  std::string other = ae_.home + "/cfg2";
  fs::create_directories(other + "/quillstar");
  fs::copy(cfg_ + "/quillstar", other + "/quillstar", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  r = q({"logout"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto env2 = clientEnv();
  env2["XDG_CONFIG_HOME"] = other;
  r = runProgram({binPath("quillstar"), "exec", "true"}, env2);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("refused the session token"), std::string::npos) << r.err;
  r = q({"exec", "true"});
  EXPECT_EQ(r.err, "quillstar: login required: run \"quillstar login\"\n");

  // Five wrong PINs lock the device out, and the fifth says so; then even
  // the right one is refused with its own message.
  for (int i = 1; i <= 5; ++i) {
    r = q({"login"}, "0000\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("wrong PIN"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("now refuses PIN logins for 15 minutes") != std::string::npos, i == 5)
        << i << ": " << r.err;
  }
  r = q({"login"}, "1234\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("too many wrong PINs"), std::string::npos) << r.err;
}

TEST_F(ClientTest, AgentWithAnotherKeyIsRefused) {
  std::string payload = printPairing();
  auto pos = payload.find("\"public_key\":\"");
  ASSERT_NE(pos, std::string::npos);
  pos += 14;
  payload.replace(pos, 64, std::string(64, payload[pos] == 'a' ? 'b' : 'a'));
  ASSERT_EQ(q({"pair", payload}).status, 0);
  std::string want = "quillstar: the agent at 127.0.0.1:" + std::to_string(agent_->port()) +
                     " is not the paired agent (its key differs): pair again\n";
  auto r = q({"login"}, "1234\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, want);

  // An expired or malformed payload is refused before anything is stored.
  r = q({"pair", R"({"device_id":"d","public_key":"00"})"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("invalid pairing payload"), std::string::npos);
  std::string expired = printPairing();
  auto e = expired.find("\"pairing_expires_at\":");
  expired = expired.substr(0, e) + "\"pairing_expires_at\":1000}";
  r = q({"pair", expired});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("pairing payload expired at 1970-01-01"), std::string::npos) << r.err;
}

// The text QR code of --print-qr (light modules as two U+2588) drawn as a
// grey picture, `scale` pixels a module; empty when there is no code.
struct grayImage {
  unsigned width = 0, height = 0;
  std::vector<unsigned char> px;  // one byte a pixel, row after row
};
grayImage qrTextToPixels(const std::string& text, unsigned scale) {
  std::vector<std::vector<bool>> rows;  // true = light
  std::istringstream in(text);
  std::string line;
  const std::string block = "\u2588";
  while (std::getline(in, line)) {
    if (line.find(block) == std::string::npos) {
      if (!rows.empty()) break;
      continue;
    }
    std::vector<bool> row;
    for (std::size_t i = 0; i < line.size();) {
      if (line.compare(i, block.size(), block) == 0) {
        row.push_back(true);
        i += block.size();
      } else {
        row.push_back(false);
        i += 1;
      }
    }
    std::vector<bool> modules;
    for (std::size_t i = 0; i + 1 < row.size(); i += 2) modules.push_back(row[i]);
    rows.push_back(modules);
  }
  grayImage img;
  if (rows.empty()) return img;
  img.width = unsigned(rows[0].size()) * scale;
  img.height = unsigned(rows.size()) * scale;
  img.px.resize(std::size_t(img.width) * img.height);
  for (unsigned y = 0; y < img.height; ++y)
    for (unsigned x = 0; x < img.width; ++x)
      img.px[std::size_t(y) * img.width + x] = rows[y / scale][x / scale] ? 255 : 0;
  return img;
}

bool writePNG(const grayImage& g, const std::string& path) {
  if (g.px.empty()) return false;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = g.width;
  img.height = g.height;
  img.format = PNG_FORMAT_GRAY;
  return png_image_write_to_file(&img, path.c_str(), 0, g.px.data(), 0, nullptr) != 0;
}

// Lossy, like a photo or screenshot saved as JPEG: the decoder must cope
// with the grey fringes around the modules.
bool writeJPEG(const grayImage& g, const std::string& path, int quality) {
  if (g.px.empty()) return false;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);  // errors exit the test process: fine for a fixture
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = g.width;
  c.image_height = g.height;
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(g.px.data()) + std::size_t(c.next_scanline) * g.width;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return std::fclose(f) == 0;
}

TEST_F(ClientTest, PairFromPNGOfTheQRCode) {
  std::string png = ae_.home + "/qr.png";
  ASSERT_TRUE(writePNG(qrTextToPixels(agentPrints("--print-qr"), 4), png));
  ASSERT_NO_FATAL_FAILURE(pairFromImageAndLogin(png, "mac"));
  writeFile(ae_.home + "/not.png", "hello");
  auto r = q({"pair", "--image", ae_.home + "/not.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not a readable PNG or JPEG"), std::string::npos);
}

TEST_F(ClientTest, PairFromJPEGOfTheQRCode) {
  std::string jpg = ae_.home + "/qr.jpg";
  ASSERT_TRUE(writeJPEG(qrTextToPixels(agentPrints("--print-qr"), 6), jpg, 90));
  ASSERT_NO_FATAL_FAILURE(pairFromImageAndLogin(jpg, "photo"));
  // A JPEG without a code says so, unlike an unreadable file.
  grayImage blank{.width = 64, .height = 64, .px = std::vector<unsigned char>(64 * 64, 255)};
  ASSERT_TRUE(writeJPEG(blank, ae_.home + "/blank.jpg", 90));
  auto r = q({"pair", "--image", ae_.home + "/blank.jpg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no QR code found in"), std::string::npos) << r.err;
}

TEST_F(ClientTest, AgentsListsAndUnpairForgets) {
  std::string payload = printPairing();
  ASSERT_EQ(q({"pair", "--name", "home", payload}).status, 0);
  ASSERT_EQ(q({"pair", "--name", "work", "--default", payload}).status, 0);
  auto r = q({"agents"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  home\tdevice "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("* work\tdevice "), std::string::npos) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;

  r = q({"unpair", "work"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = q({"agents"});
  EXPECT_EQ(r.out.find("work"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("home\tdevice "), std::string::npos) << r.out;
  r = q({"-a", "work", "login"}, "1234\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "quillstar: no paired agent is named \"work\": the paired agents are home\n");
  r = q({"unpair", "work"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quillstar: no paired agent is named \"work\": see \"quillstar agents\"\n");
  // The one left is used without -a.
  ASSERT_EQ(q({"login"}, "1234\n").status, 0);
  EXPECT_EQ(q({"exec", "echo", "home"}).out, "home\n");
}

TEST_F(ClientTest, ExecOutputExitCodesAndStdin) {
  pairAndLogin();
  // Byte for byte, including the characters the agent escapes in JSON and
  // output far longer than one frame.
  std::string script = "printf '<a & b> \\303\\251\\n'; seq 1 60000";
  auto r = q({"exec", "sh", "-c", script});
  auto local = runProgram({"/bin/sh", "-c", script}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, local.out);
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  for (const Case& c : {Case{{"exec", "sh", "-c", "exit 3"}, 3}, Case{{"exec", "false"}, 1},
                        Case{{"exec", "sh", "-c", "kill -KILL $$"}, 128 + SIGKILL}}) {
    EXPECT_EQ(q(c.args).status, c.status) << c.args.back();
  }
  r = q({"exec", "--stdin", "--", "tr", "a-z", "A-Z"}, "hello stdin\n");
  EXPECT_EQ(r.out, "HELLO STDIN\n");
  r = q({"exec", "--dir", ae_.home + "/missing", "true"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("does not exist on the agent"), std::string::npos) << r.err;
  r = q({"exec", "--bogus", "true"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("usage:"), std::string::npos);
}

pid_t spawnClient(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                  const std::string& outPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (outPath + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv = args, envs = childEnv(env);
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : envs) e.push_back(s.data());
  e.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int waitExit(pid_t pid, std::chrono::milliseconds limit = 10000ms) {
  int st = 0;
  bool done = eventually([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, limit);
  if (!done) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST_F(ClientTest, CtrlCCancelsTheCommandOnTheAgent) {
  pairAndLogin();
  std::string pidFile = ae_.home + "/cmd.pid";
  pid_t client = spawnClient({binPath("quillstar"), "exec", "sh", "-c",
                              "echo started; echo $$ > " + pidFile + "; exec sleep 30"},
                             clientEnv(), ae_.home + "/out");
  ASSERT_GT(client, 0);
  pid_t cmd = 0;
  ASSERT_TRUE(eventually([&] {
    std::string s = readAll(pidFile);
    if (s.empty() || s.back() != '\n') return false;
    cmd = std::stoi(s);
    return true;
  }));
  ASSERT_TRUE(eventually([&] { return readAll(ae_.home + "/out") == "started\n"; }));
  ::kill(client, SIGINT);
  EXPECT_EQ(waitExit(client), 130);
  // The agent killed the command: no process is left behind. It was
  // cancelled by request, not only by the connection's end.
  EXPECT_TRUE(eventually([&] { return ::kill(cmd, 0) != 0 && errno == ESRCH; }, 5000ms));
  EXPECT_NE(readAll(ae_.home + "/.quillstar/audit.log").find("exec_cancel"), std::string::npos);
}

// A field of /proc/PID/status or /proc/PID/fdinfo/N, as a number (-1 when absent).
long long procField(const std::string& path, const std::string& field) {
  std::istringstream in(readAll(path));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(field.size()));
  return -1;
}

// The client with stdin from a file and stdout into a pipe the test reads
// (or does not); stderr to outErr.
pid_t spawnPiped(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& inPath,
                 const std::string& errPath, int* outRead) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv = args, envs = childEnv(env);
  auto a = cstrs(argv), e = cstrs(envs);
  pid_t pid = -1;
  posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  *outRead = p[0];
  return pid;
}

TEST_F(ClientTest, ExecPassesExactBytesBothWaysWithTheStatus) {
  pairAndLogin();
  // Random bytes made on the agent's side, read back through cat: what
  // arrives is the file, byte for byte.
  const std::string file = ae_.home + "/random.bin";
  ASSERT_EQ(runProgram({"/bin/sh", "-c", "head -c 50000000 /dev/urandom > " + file}, {}).status, 0);
  auto r = q({"exec", "--", "cat", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), 50000000u);
  EXPECT_TRUE(r.out == readAll(file)) << "the bytes differ";

  // Input larger than the window, every byte value, through cat and back.
  std::string input(5 << 20, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = char(i * 31 + i / 8191);
  r = q({"exec", "--", "cat"}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == input) << r.out.size() << " bytes of " << input.size();

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string in, out, err;
    int status;
  } cases[] = {
      {"stdin forwarded", {"exec", "--", "cat"}, "abc", "abc", "", 0},
      {"--stdin is the default", {"exec", "--stdin", "--", "cat"}, "abc", "abc", "", 0},
      {"-n gives no input", {"exec", "-n", "--", "cat"}, "abc", "", "", 0},
      {"stdout and stderr apart",
       {"exec", "--", "sh", "-c", "printf out1; printf err >&2; printf out2"},
       "",
       "out1out2",
       "err",
       0},
      {"exit status", {"exec", "--", "sh", "-c", "exit 7"}, "", "", "", 7},
      {"signal", {"exec", "--", "sh", "-c", "kill -TERM $$"}, "", "", "", 128 + SIGTERM},
      {"starts in the home", {"exec", "--", "pwd"}, "", ae_.home + "\n", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r = q(c.args, c.in);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // No standard input at all is an empty one.
  r = runProgram({"/bin/sh", "-c", "exec \"$0\" exec -- cat 0<&-", binPath("quillstar")},
                 clientEnv());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(ClientTest, ExecInputWaitsForACommandThatDoesNotReadAndCancelEndsIt) {
  pairAndLogin();
  // More input than the window, to a command that never reads it: the
  // client reads no more of it than the window and the pipe take, nothing
  // fails, and Ctrl-C ends the command.
  const std::string in = ae_.home + "/input.bin";
  writeFile(in, std::string(8 << 20, 'i'));
  const std::string pidFile = ae_.home + "/cmd.pid";
  int out = -1;
  pid_t client = spawnPiped(
      {binPath("quillstar"), "exec", "--", "sh", "-c",
       "echo $$ > " + pidFile + ".tmp; mv " + pidFile + ".tmp " + pidFile + "; exec sleep 30"},
      clientEnv(), in, ae_.home + "/err", &out);
  ASSERT_GT(client, 0);
  std::string fdinfo = "/proc/" + std::to_string(client) + "/fdinfo/0";
  ASSERT_TRUE(eventually([&] { return procField(fdinfo, "pos:") >= (1 << 20); }))
      << procField(fdinfo, "pos:");
  ASSERT_TRUE(eventually([&] { return !readAll(pidFile).empty(); }));
  pid_t cmd = std::stoi(readAll(pidFile));
  std::this_thread::sleep_for(300ms);  // room for a client that would read on
  // The window, the command's pipe and the piece the agent is writing.
  EXPECT_LE(procField(fdinfo, "pos:"), (1 << 20) + (1 << 20));
  ::kill(client, SIGINT);
  EXPECT_EQ(waitExit(client), 130) << readAll(ae_.home + "/err");
  EXPECT_TRUE(eventually([&] { return ::kill(cmd, 0) != 0 && errno == ESRCH; }, 5000ms));
  ::close(out);
}

TEST_F(ClientTest, ExecReaderThatStopsHoldsTheCommandBack) {
  // An agent whose freed memory is used again at once, also under the
  // address sanitizer (whose quarantine would otherwise count every byte
  // that went through as held).
  agent_.reset();
  const char* asan = std::getenv("ASAN_OPTIONS");
  agentEnv_["ASAN_OPTIONS"] =
      std::string(asan ? asan : "") + ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64";
  agent_ = std::make_unique<Agent>(ae_.home, agentEnv_);
  ASSERT_TRUE(agent_->Start());
  pairAndLogin();
  // The reader of the client's output stops for a while: the agent does not
  // take the command's output in meanwhile, so its memory stays bounded
  // whatever the command prints. All of it arrives once reading goes on.
  constexpr long long kBytes = 96ll << 20;
  const std::string status = "/proc/" + std::to_string(agent_->pid()) + "/status";
  const long long before = procField(status, "VmHWM:");
  ASSERT_GT(before, 0);
  int out = -1;
  pid_t client = spawnPiped(
      {binPath("quillstar"), "exec", "-n", "--", "head", "-c", std::to_string(kBytes), "/dev/zero"},
      clientEnv(), "/dev/null", ae_.home + "/err", &out);
  ASSERT_GT(client, 0);
  std::this_thread::sleep_for(1500ms);  // the reader stops
  std::vector<char> buf(1 << 20);
  long long got = 0;
  for (;;) {
    ssize_t n = ::read(out, buf.data(), buf.size());
    if (n <= 0) break;
    got += n;
  }
  ::close(out);
  EXPECT_EQ(waitExit(client), 0) << readAll(ae_.home + "/err");
  EXPECT_EQ(got, kBytes);
  // kB: the output went through, but never piled up in the agent.
  EXPECT_LT(procField(status, "VmHWM:") - before, 48ll << 10);
}

// The client attached to a pseudo-terminal made by the test.
class ptyClient {
 public:
  // A terminal of cols x rows; 0 x 0 is one that reports no size.
  ptyClient(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            unsigned short cols = 80, unsigned short rows = 24) {
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    std::vector<std::string> argv = args, envs = childEnv(env);
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      std::vector<char*> a, e;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      for (auto& s : envs) e.push_back(s.data());
      e.push_back(nullptr);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
    // Held open so that the terminal and its settings outlive the client.
    if (pid_ > 0) slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~ptyClient() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  pid_t pid() const { return pid_; }
  // The terminal's current settings (as the client left them).
  termios attrs() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave_, &t), 0);
    return t;
  }
  void type(const std::string& s) { [[maybe_unused]] auto n = ::write(master_, s.data(), s.size()); }
  void resize(unsigned short cols, unsigned short rows) {
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    ::ioctl(master_, TIOCSWINSZ, &ws);
  }
  // Reads until pred holds on everything read so far, or the deadline.
  bool readUntil(const std::function<bool(const std::string&)>& pred,
                 std::chrono::milliseconds limit = 15000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pump(50);
      if (pred(out_)) return true;
    }
    return pred(out_);
  }
  bool sawText(const std::string& s, std::chrono::milliseconds limit = 15000ms) {
    return readUntil([&](const std::string& o) { return o.find(s) != std::string::npos; }, limit);
  }
  int wait(std::chrono::milliseconds limit = 15000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (std::chrono::steady_clock::now() < end) {
      pump(20);
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        pump(0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
    }
    return -1;
  }
  const std::string& out() const { return out_; }
  // Reads and throws away output at most 4 KiB every 10 ms (a terminal much
  // slower than a flood) until done() holds; false at the deadline.
  bool discardSlowly(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      char buf[4096];
      [[maybe_unused]] auto n = ::read(master_, buf, sizeof buf);
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
  // Reads and throws away output (none of it kept in out()) until at least
  // minBytes came and needle showed up after them; false at the deadline.
  bool discardUntil(const std::string& needle, std::size_t minBytes,
                    std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::string window;
    std::size_t total = 0;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) continue;
      total += static_cast<std::size_t>(n);
      window.append(buf, static_cast<std::size_t>(n));
      if (total >= minBytes && window.find(needle) != std::string::npos) return true;
      if (window.size() > needle.size()) window.erase(0, window.size() - needle.size());
    }
    return false;
  }

 private:
  void pump(int ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return;
    char buf[8192];
    for (int i = 0; i < 64; ++i) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out_.append(buf, static_cast<std::size_t>(n));
    }
  }
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  std::string out_;
};

bool shellPrompt(const std::string& out) {
  return out.find("# ") != std::string::npos || out.find("$ ") != std::string::npos;
}

// Each "lineN" of a counter, in the order seen.
std::vector<int> counterLines(const std::string& out) {
  std::vector<int> seen;
  static const std::regex re("line([0-9]+)\r?\n");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
    seen.push_back(std::stoi((*it)[1]));
  return seen;
}

// 1..n, each once and in order.
::testing::AssertionResult isCount(const std::vector<int>& seen, int n) {
  for (std::size_t i = 0; i < seen.size(); ++i)
    if (seen[i] != int(i) + 1)
      return ::testing::AssertionFailure() << "at " << i << " saw line" << seen[i] << " (of " << seen.size() << ")";
  if (int(seen.size()) != n) return ::testing::AssertionFailure() << "saw " << seen.size() << " lines of " << n;
  return ::testing::AssertionSuccess();
}

TEST_F(ClientTest, AttachTypesResizesDetachesAndNoticesTheEnd) {
  pairAndLogin();
  std::vector<std::string> attach{binPath("quillstar"), "attach", "t1", "--", "/bin/sh"};
  {
    ptyClient c(attach, clientEnv());
    ASSERT_TRUE(c.readUntil(shellPrompt)) << c.out();  // typed before it, input may be dropped
    c.type("echo typed$((40+2))\r");
    EXPECT_TRUE(c.sawText("typed42")) << c.out();
    c.resize(100, 30);
    // The resize reaches the session; ask until stty sees it.
    EXPECT_TRUE(eventually([&] {
      c.type("stty size\r");
      return c.sawText("30 100", 1000ms);
    }));
    c.type("\r~.");
    EXPECT_EQ(c.wait(), 0);
    EXPECT_NE(c.out().find("detached from t1"), std::string::npos);
  }
  {
    // Re-attach: the earlier output is replayed; then the program's end is
    // noticed and the client leaves with 0.
    ptyClient c(attach, clientEnv());
    EXPECT_TRUE(c.sawText("typed42")) << c.out();
    c.type("echo ~~tilde\r");
    EXPECT_TRUE(c.sawText("~tilde"));
    c.type("exit\r");
    EXPECT_EQ(c.wait(), 0);
    EXPECT_NE(c.out().find("session t1 ended"), std::string::npos) << c.out();
  }
}

TEST_F(ClientTest, AttachExitsWithTheProgramsStatus) {
  pairAndLogin();
  struct Case {
    const char* name;
    const char* script;
    int status;
    const char* says;
  };
  for (const Case& tc :
       {Case{"exit", "exit 5", 5, "session end-exit ended with exit status 5"},
        Case{"signal", "kill -KILL $$", 128 + SIGKILL, "session end-signal ended by signal 9"},
        // A job left behind holds the terminal: the session counts as gone at
        // once, while its last output is read for a while, and its end
        // comes only then.
        Case{"job", "trap '' HUP; sleep 2 & exit 6", 6,
             "session end-job ended with exit status 6"}}) {
    SCOPED_TRACE(tc.name);
    std::string id = std::string("end-") + tc.name;
    ptyClient c({binPath("quillstar"), "attach", id, "--", "sh", "-c", tc.script}, clientEnv());
    EXPECT_EQ(c.wait(), tc.status) << c.out();
    EXPECT_NE(c.out().find(tc.says), std::string::npos) << c.out();
  }
}

TEST_F(ClientTest, TerminalsAndCommandsStartInTheHomeWithTheClientsTERM) {
  pairAndLogin();
  fs::create_directory(ae_.home + "/sub");
  auto env = clientEnv();
  env["TERM"] = "qs-client-term";
  ptyClient c({binPath("quillstar"), "attach", "where", "--", "sh", "-c",
               "printf '<%s|%s>' \"$TERM\" \"$(pwd)\"; exit 3"},
              env);
  EXPECT_EQ(c.wait(), 3) << c.out();
  EXPECT_NE(c.out().find("<qs-client-term|" + ae_.home + ">"), std::string::npos) << c.out();

  auto r = q({"exec", "--", "pwd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ae_.home + "\n");
  r = q({"exec", "--dir", "sub", "--", "pwd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ae_.home + "/sub\n");
}

TEST_F(ClientTest, AttachTakes80x24WhenTheTerminalReportsNoSize) {
  pairAndLogin();
  ptyClient c({binPath("quillstar"), "attach", "nosize", "--", "/bin/sh"}, clientEnv(), 0, 0);
  ASSERT_TRUE(c.readUntil(shellPrompt)) << c.out();
  c.type("stty size\r");
  EXPECT_TRUE(c.sawText("24 80\r\n")) << c.out();
  c.type("exit\r");
  EXPECT_EQ(c.wait(), 0) << c.out();
}

// Keys typed while attach connects reach the session: raw mode keeps them.
TEST_F(ClientTest, KeysTypedWhileAttachConnectsAreKept) {
  pairAndLogin();
  ptyClient c({binPath("quillstar"), "attach", "ahead", "--", "/bin/sh"}, clientEnv());
  c.type("echo early$((6*7))\r");  // long before the client is connected
  EXPECT_TRUE(c.sawText("early42")) << c.out();
  c.type("exit\r");
  EXPECT_EQ(c.wait(), 0) << c.out();
}

// A re-attach replays the history without the program's terminal queries
// (the local terminal would type its answers into the session); live
// output keeps them. Each attach gives the session this terminal's size.
TEST_F(ClientTest, ReattachReplaysNoQueriesAndSetsTheSize) {
  pairAndLogin();
  std::vector<std::string> attach{binPath("quillstar"), "attach", "replay", "--", "/bin/sh"};
  {
    ptyClient c(attach, clientEnv());
    ASSERT_TRUE(c.readUntil(shellPrompt)) << c.out();
    c.type("printf 'A\\033[6nB\\033]11;?\\007C\\033[>cD\\n'\r");
    ASSERT_TRUE(
        c.sawText("A\x1b[6nB\x1b]11;?\x07"
                  "C\x1b[>cD"))
        << c.out();
    c.type("\r~.");
    EXPECT_EQ(c.wait(), 0);
  }
  ptyClient c(attach, clientEnv(), 100, 30);
  EXPECT_TRUE(c.sawText("ABCD")) << c.out();
  c.type("stty size\r");
  EXPECT_TRUE(c.sawText("30 100")) << c.out();
  for (std::string query : {"\x1b[6n", "\x1b]11;?", "\x1b[>c"})
    EXPECT_EQ(c.out().find(query), std::string::npos) << c.out();
  c.type("exit\r");
  EXPECT_EQ(c.wait(), 0);
}

// However the client leaves, the local terminal leaves the modes the
// remote program turned on: out of the alternate screen, mouse reporting
// and bracketed paste off.
TEST_F(ClientTest, LeavingRestoresTheLocalScreen) {
  pairAndLogin();
  const std::string on = "\\033[?1049h\\033[?1000h\\033[?2004h";
  const std::string undo = "\x1b[?1000l\x1b[?2004l\x1b[?1049l";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string keys;  // typed once the modes are on
    int sig;           // or sent
    int status;
  };
  for (const Case& c : {
           Case{"attach, detached", {"attach", "modes1", "--", "/bin/sh"}, "~.", 0, 0},
           Case{"attach, session ended", {"attach", "modes2", "--", "/bin/sh"}, "exit\r", 0, 0},
           Case{"exec, ended", {"exec", "--", "sh", "-c", "printf '" + on + "MODES'"}, "", 0, 0},
           Case{"exec, Ctrl-C",
                {"exec", "--", "sh", "-c", "printf '" + on + "MODES'; exec sleep 30"},
                "",
                SIGINT,
                130},
       }) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    args.insert(args.begin(), binPath("quillstar"));
    ptyClient p(args, clientEnv());
    if (c.args[0] == "attach") {
      ASSERT_TRUE(p.readUntil(shellPrompt)) << p.out();
      p.type("printf '" + on + "MODES'\r");
    }
    ASSERT_TRUE(p.sawText("\x1b[?2004hMODES")) << p.out();
    if (!c.keys.empty()) p.type(c.keys);
    if (c.sig) ::kill(p.pid(), c.sig);
    EXPECT_EQ(p.wait(), c.status) << p.out();
    auto modes = p.out().rfind("MODES");
    EXPECT_NE(p.out().find(undo, modes), std::string::npos) << p.out();
  }
}

// Under a flood of output that the terminal takes slower than it comes, a
// Ctrl-C still reaches the program at once: the client looks at the
// keyboard between pieces of output.
TEST_F(ClientTest, CtrlCReachesTheProgramUnderAFlood) {
  pairAndLogin();
  std::string stopped = ae_.home + "/stopped";
  ptyClient c(
      {binPath("quillstar"), "attach", "flood", "--", "/bin/sh", "-c",
       "trap 'echo > " + stopped +
           "; exit' INT; echo flooding; while :; do echo yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy; done"},
      clientEnv());
  ASSERT_TRUE(c.discardUntil("flooding", 0, 15000ms));
  c.discardSlowly([] { return false; }, 2000ms);
  c.type("\x03");
  EXPECT_TRUE(c.discardSlowly([&] { return fs::exists(stopped); }, 15000ms));
  EXPECT_EQ(c.wait(30000ms), 0);
}

// However the client ends, the local terminal gets its settings back.
TEST_F(ClientTest, SignalDuringAttachRestoresTheTerminal) {
  pairAndLogin();
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    std::string id = "sig" + std::to_string(sig);
    ptyClient c({binPath("quillstar"), "attach", id, "--", "/bin/sh"}, clientEnv());
    ASSERT_TRUE(c.readUntil(shellPrompt)) << c.out();
    termios during = c.attrs();
    ASSERT_EQ(during.c_lflag & (ECHO | ICANON), 0u) << "not in raw mode while attached";
    ::kill(c.pid(), sig);
    EXPECT_EQ(c.wait(5000ms), 128 + sig) << c.out();
    termios after = c.attrs();
    EXPECT_EQ(after.c_lflag & (ECHO | ICANON), tcflag_t(ECHO | ICANON));
    EXPECT_EQ(q({"stop", id}).status, 0);  // the session outlived the client
  }
}

// On a terminal, a refused token is reported and the PIN asked for once,
// without echo; the command then goes on with the new token.
TEST_F(ClientTest, RefusedTokenAsksForThePINOnATerminal) {
  pairAndLogin();
  std::string other = ae_.home + "/cfg2";
  fs::create_directories(other + "/quillstar");
  fs::copy(cfg_ + "/quillstar", other + "/quillstar", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  ASSERT_EQ(q({"logout"}).status, 0);
  // A token is made of whole-second claims: a PIN login within the second of
  // the first one gets the very token just revoked. Wait for the next second.
  std::this_thread::sleep_for(1100ms);
  auto env = clientEnv();
  env["XDG_CONFIG_HOME"] = other;
  ptyClient c({binPath("quillstar"), "exec", "echo", "went-on"}, env);
  ASSERT_TRUE(c.sawText("PIN: ")) << c.out();
  EXPECT_NE(c.out().find("refused the session token"), std::string::npos) << c.out();
  c.type("1234\r");
  EXPECT_EQ(c.wait(), 0) << c.out();
  EXPECT_NE(c.out().find("went-on"), std::string::npos) << c.out();
  EXPECT_EQ(c.out().find("1234"), std::string::npos) << "the PIN was echoed";
  // The new token was kept: no PIN asked the next time.
  env["XDG_CONFIG_HOME"] = other;
  auto r = runProgram({binPath("quillstar"), "exec", "echo", "again"}, env);
  EXPECT_EQ(r.out, "again\n") << r.err;
}

TEST_F(ClientTest, ReattachWhileOutputFlowsLosesAndRepeatsNothing) {
  pairAndLogin();
  // Bursts of lines, so that pieces arrive between the subscription and
  // the history reply, for long enough to be still flowing at the re-attach.
  const int n = 6000;
  std::vector<std::string> attach{
      binPath("quillstar"), "attach", "count", "--", "/bin/sh", "-c",
      "i=0; while [ $i -lt " + std::to_string(n) +
          " ]; do j=0; while [ $j -lt 40 ]; do i=$((i+1)); j=$((j+1)); echo line$i; done; sleep 0.03; "
          "done; sleep 0.5"};
  {
    ptyClient c(attach, clientEnv());
    ASSERT_TRUE(c.sawText("line50"));
    c.type("~.");
    EXPECT_EQ(c.out().find("line" + std::to_string(n) + "\r"), std::string::npos) << "ended before the re-attach";
    EXPECT_EQ(c.wait(), 0);
  }
  ptyClient c(attach, clientEnv());
  EXPECT_EQ(c.wait(30000ms), 0);
  EXPECT_TRUE(isCount(counterLines(c.out()), n));
  EXPECT_NE(c.out().find("session count ended"), std::string::npos);
}

// A loopback TCP relay that the test can cut (every connection closed, no
// new ones accepted) and restore on the same port.
class relay {
 public:
  explicit relay(unsigned short target) : target_(target) {
    listen();
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  unsigned short port() const { return port_; }
  void cut() { cut_ = true; }
  void restore() { cut_ = false; }
  // A frozen relay keeps its connections, and accepts new ones, but passes
  // nothing on: a link gone silent.
  void freeze(bool on) { frozen_ = on; }

 private:
  void listen() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(lfd_, 16);
  }
  void loop(std::stop_token st) {
    std::vector<std::pair<int, int>> pairs;
    bool wasCut = false;
    while (!st.stop_requested()) {
      if (cut_ && !wasCut) {
        for (auto [a, b] : pairs) ::close(a), ::close(b);
        pairs.clear();
        ::close(lfd_);
        lfd_ = -1;
        wasCut = true;
      } else if (!cut_ && wasCut) {
        listen();
        wasCut = false;
      }
      std::vector<pollfd> fds;
      if (lfd_ >= 0) fds.push_back({lfd_, POLLIN, 0});
      short watch = frozen_ ? 0 : POLLIN;
      for (auto [a, b] : pairs) fds.push_back({a, watch, 0}), fds.push_back({b, watch, 0});
      ::poll(fds.data(), fds.size(), 20);
      if (lfd_ >= 0 && (fds[0].revents & POLLIN)) {
        int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          a.sin_port = htons(target_);
          if (::connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) pairs.push_back({c, t});
          else ::close(c), ::close(t);
        }
      }
      std::size_t base = lfd_ >= 0 ? 1 : 0;
      std::vector<std::pair<int, int>> keep;
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        auto [a, b] = pairs[i];
        bool polled = base + 2 * i + 1 < fds.size();  // a pair accepted just now was not
        bool ok =
            !polled || watch == 0 ||
            (pipe(a, b, fds[base + 2 * i].revents) && pipe(b, a, fds[base + 2 * i + 1].revents));
        if (ok) keep.push_back(pairs[i]);
        else ::close(a), ::close(b);
      }
      pairs = std::move(keep);
    }
    for (auto [a, b] : pairs) ::close(a), ::close(b);
    if (lfd_ >= 0) ::close(lfd_);
  }
  static bool pipe(int from, int to, short revents) {
    if (!(revents & (POLLIN | POLLHUP | POLLERR))) return true;
    char buf[65536];
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
      if (w <= 0) return false;
      off += w;
    }
    return true;
  }

  unsigned short target_;
  unsigned short port_ = 0;
  int lfd_ = -1;
  std::atomic<bool> cut_{false}, frozen_{false};
  std::jthread thread_;
};

TEST_F(ClientTest, RoamingThroughACutRelayLosesAndRepeatsNothing) {
  pairAndLogin();
  relay r(agent_->port());
  auto env = quickReconnectEnv(r.port());
  const int n = 500;
  ptyClient c({binPath("quillstar"), "attach", "roam", "--", "/bin/sh", "-c",
               "i=0; while [ $i -lt " + std::to_string(n) +
                   " ]; do i=$((i+1)); echo line$i; sleep 0.01; done; sleep 0.5"},
              env);
  ASSERT_TRUE(c.sawText("line30")) << c.out();
  r.cut();
  EXPECT_TRUE(c.sawText("lost; reconnecting", 5000ms));
  std::this_thread::sleep_for(1500ms);  // the terminal goes on printing meanwhile
  r.restore();
  EXPECT_TRUE(c.sawText("reconnected", 10000ms));
  EXPECT_EQ(c.wait(30000ms), 0);
  EXPECT_TRUE(isCount(counterLines(c.out()), n));
}

// A program that ends while the link is down: its output of meanwhile is
// shown after the reconnect, and its status, sent on the lost connection,
// is not made up: the client says so and exits 255, not 0.
TEST_F(ClientTest, AnEndMissedDuringAnOutageIsNotReportedAsSuccess) {
  pairAndLogin();
  relay r(agent_->port());
  auto env = quickReconnectEnv(r.port());
  for (bool onTerminalOfItsOwn : {false, true}) {
    SCOPED_TRACE(onTerminalOfItsOwn ? "exec -t" : "attach");
    std::vector<std::string> argv = {binPath("quillstar")};
    if (onTerminalOfItsOwn)
      argv.insert(argv.end(), {"exec", "-t", "--"});
    else
      argv.insert(argv.end(), {"attach", "away", "--"});
    argv.insert(argv.end(), {"sh", "-c", "echo ready; sleep 1; echo while-away; exit 0"});
    ptyClient c(argv, env);
    ASSERT_TRUE(c.sawText("ready")) << c.out();
    r.cut();
    EXPECT_TRUE(c.sawText("lost; reconnecting", 5000ms)) << c.out();
    std::this_thread::sleep_for(2000ms);  // the program ends meanwhile
    r.restore();
    EXPECT_EQ(c.wait(30000ms), 255) << c.out();
    EXPECT_NE(c.out().find("while-away"), std::string::npos) << c.out();
    EXPECT_NE(c.out().find("exit status did not reach the client"), std::string::npos) << c.out();
  }
}

// A link gone silent is noticed within seconds (here with the client's own
// timing), and the client is back soon after it returns; the session then
// has the terminal's size of now, and a full-screen program is made to
// redraw over the notices (it sees a size change even when there was none).
TEST_F(ClientTest, SilentLinkIsNoticedAndTheScreenRedrawnAfterReconnect) {
  pairAndLogin();
  relay r(agent_->port());
  ptyClient c({binPath("quillstar"), "attach", "frozen", "--", "/bin/sh", "-c",
               // Each report is numbered, so no two are alike: the seam of
               // an agent that does not order its history replies takes a
               // line equal to the history's last one, right behind the
               // reply, for that one (see seam.h).
               "n=0; trap 'n=$((n+1)); echo size $(stty size) \\#$n' WINCH; echo ready; "
               "while :; do sleep 0.1; done"},
              clientEnv(r.port()));
  ASSERT_TRUE(c.sawText("ready")) << c.out();
  r.freeze(true);
  EXPECT_TRUE(c.sawText("lost; reconnecting", 10000ms)) << c.out();
  c.resize(90, 30);
  r.freeze(false);
  EXPECT_TRUE(c.sawText("reconnected", 15000ms)) << c.out();
  EXPECT_TRUE(c.sawText("size 30 90")) << c.out();
  // Lost again, without a resize meanwhile.
  auto count = [](const std::string& out, const std::string& what) {
    std::size_t n = 0;
    for (auto p = out.find(what); p != std::string::npos; p = out.find(what, p + 1)) ++n;
    return n;
  };
  r.cut();
  EXPECT_TRUE(
      c.readUntil([&](const std::string& o) { return count(o, "lost; reconnecting") == 2; }));
  std::size_t sizes = count(c.out(), "size 30 90");
  r.restore();
  EXPECT_TRUE(c.readUntil([&](const std::string& o) { return count(o, "reconnected") == 2; }));
  EXPECT_TRUE(c.readUntil([&](const std::string& o) { return count(o, "size 30 90") > sizes; }))
      << c.out();
  c.type("\x03");
  EXPECT_EQ(c.wait(), 128 + SIGINT);  // the program's end, as the agent reports it
}

// exec on a link gone silent says that it still waits; a command that is
// only quiet does not make it say so.
TEST_F(ClientTest, ExecOnASilentLinkSaysItStillWaits) {
  pairAndLogin();
  relay r(agent_->port());
  auto env = clientEnv(r.port());
  env["QUILLSTAR_PING_MS"] = "200";
  auto quiet = runProgram({binPath("quillstar"), "exec", "sh", "-c", "sleep 2; echo done"}, env);
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "done\n");
  EXPECT_EQ(quiet.err.find("still waiting"), std::string::npos) << quiet.err;

  std::string errPath = ae_.home + "/exec.out.err";
  pid_t client =
      spawnClient({binPath("quillstar"), "exec", "sh", "-c", "echo started; exec sleep 30"}, env,
                  ae_.home + "/exec.out");
  ASSERT_GT(client, 0);
  ASSERT_TRUE(eventually([&] { return readAll(ae_.home + "/exec.out") == "started\n"; }));
  r.freeze(true);
  EXPECT_TRUE(eventually([&] {
    return readAll(errPath).find("still waiting") != std::string::npos;
  })) << readAll(errPath);
  r.freeze(false);
  ::kill(client, SIGINT);
  EXPECT_EQ(waitExit(client), 130);
}

// A loopback relay that changes one of the agent's frames on the way to
// the client, as someone in the middle could: it forwards the handshakes
// as they are and counts the agent's WebSocket frames after them.
class tamperingRelay {
 public:
  enum class change {
    copy,       // the frame goes out twice
    corrupt,    // one character of its sealed text is another
    plaintext,  // an unsealed message goes out in its place
    reflect,    // the client's own first frame goes back in its place
  };
  tamperingRelay(unsigned short target, change c, int frame)
      : target_(target), change_(c), at_(frame) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(lfd_, 4);
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~tamperingRelay() {
    stop();
    ::close(lfd_);
  }
  unsigned short port() const { return port_; }
  // Ends the relay and gives the client's first WebSocket message as it
  // went to the agent.
  std::string clientFirstMessage() {
    stop();
    return own_;
  }
  bool changed() const { return changed_; }

 private:
  // One connection: the client's command makes only one.
  void serve(std::stop_token st) {
    pollfd l{lfd_, POLLIN, 0};
    while (!st.stop_requested() && ::poll(&l, 1, 50) == 0) {
    }
    if (st.stop_requested()) return;
    int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target_);
    if (c >= 0 && ::connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::string fromClient, fromAgent;
      bool open = true;
      while (open && !st.stop_requested()) {
        pollfd fds[2] = {{c, POLLIN, 0}, {t, POLLIN, 0}};
        ::poll(fds, 2, 50);
        open = pass(c, t, fds[0].revents, fromClient, false) &&
               pass(t, c, fds[1].revents, fromAgent, true);
      }
    }
    if (c >= 0) ::close(c);
    ::close(t);
  }

  bool pass(int from, int to, short revents, std::string& buf, bool agentSide) {
    if (!(revents & (POLLIN | POLLHUP | POLLERR))) return true;
    char chunk[65536];
    ssize_t n = ::read(from, chunk, sizeof chunk);
    if (n <= 0) return false;
    std::string_view got(chunk, static_cast<std::size_t>(n));
    if (!agentSide) {
      if (own_.empty()) {
        buf.append(got);
        own_ = firstClientFrame(buf);  // empty until the handshake and that frame are whole
      }
      return sendAll(to, got);
    }
    buf.append(got);
    std::string out;
    if (!agentShaken_) {
      auto end = buf.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      out = buf.substr(0, end + 4);
      buf.erase(0, end + 4);
      agentShaken_ = true;
    }
    // Whole frames of the agent (unmasked): a header, a length, the payload.
    for (;;) {
      if (buf.size() < 2) break;
      std::size_t len = static_cast<unsigned char>(buf[1]) & 0x7f, head = 2;
      if (len == 126) {
        if (buf.size() < 4) break;
        len = (std::size_t(static_cast<unsigned char>(buf[2])) << 8) |
              static_cast<unsigned char>(buf[3]);
        head = 4;
      } else if (len == 127) {
        if (buf.size() < 10) break;
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(buf[i]);
        head = 10;
      }
      if (buf.size() < head + len) break;
      std::string frame = buf.substr(0, head + len);
      buf.erase(0, head + len);
      if (++frames_ != at_) {
        out += frame;
        continue;
      }
      changed_ = true;
      switch (change_) {
        case change::copy:
          out += frame + frame;
          break;
        case change::corrupt: {
          // Inside the sealed text, past the nonce; in a record of the
          // channel (binary, and as short as what it carries), its last byte.
          std::size_t i = std::min(head + 60, frame.size() - 1);
          frame[i] = frame[i] == 'A' ? 'B' : 'A';
          out += frame;
          break;
        }
        case change::plaintext:
          out += textFrame(R"({"type":"PONG","req_id":"x","payload":{}})");
          break;
        case change::reflect:
          out += textFrame(own_);
          break;
      }
    }
    return out.empty() || sendAll(to, out);
  }

  // The payload of the client's first WebSocket frame (masked, as a
  // client's frames are), once it is whole.
  static std::string firstClientFrame(const std::string& buf) {
    std::size_t p = buf.find("\r\n\r\n");
    if (p == std::string::npos) return {};
    p += 4;
    if (buf.size() < p + 2) return {};
    std::size_t len = static_cast<unsigned char>(buf[p + 1]) & 0x7f, head = 2;
    if (len == 126) {
      if (buf.size() < p + 4) return {};
      len = (std::size_t(static_cast<unsigned char>(buf[p + 2])) << 8) |
            static_cast<unsigned char>(buf[p + 3]);
      head = 4;
    }
    if (buf.size() < p + head + 4 + len) return {};
    std::string payload = buf.substr(p + head + 4, len);
    for (std::size_t i = 0; i < len; ++i) payload[i] ^= buf[p + head + i % 4];
    return payload;
  }
  void stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }
  static std::string textFrame(const std::string& payload) {
    std::string f(1, '\x81');
    if (payload.size() < 126) {
      f += char(payload.size());
    } else {
      f += char(126);
      f += char(payload.size() >> 8);
      f += char(payload.size() & 0xff);
    }
    return f + payload;
  }
  static bool sendAll(int fd, std::string_view d) {
    for (std::size_t off = 0; off < d.size();) {
      ssize_t w = ::send(fd, d.data() + off, d.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<std::size_t>(w);
    }
    return true;
  }

  unsigned short target_, port_ = 0;
  change change_;
  int at_, frames_ = 0, lfd_ = -1;
  bool agentShaken_ = false;
  std::string own_;
  std::atomic<bool> changed_{false};
  std::jthread thread_;
};

// A frame changed on the way ends the command with what happened, and what
// it carried never reaches the output. The agent's first frame answers the
// request for the channel, in the box of its paired key; its third, a
// record, carries the command's first output (the second answers the
// login).
TEST_F(ClientTest, FramesChangedOnTheWayAreRefused) {
  pairAndLogin();
  using change = tamperingRelay::change;
  const std::string copied =
      "quillstar: the connection to the agent at ADDR carried a copy of an earlier frame (someone "
      "on "
      "the way replays them): try again\n";
  const std::string notPaired =
      "quillstar: the agent at ADDR is not the paired agent (its key differs): pair again\n";
  const std::string tampered =
      "quillstar: the connection to the agent at ADDR was tampered with on the way (a record was "
      "altered, dropped, reordered or copied): try again\n";
  struct Case {
    change c;
    int frame;
    std::string out, err;
  } cases[] = {
      {change::copy, 3, "one\n", tampered}, {change::reflect, 3, "", tampered},
      {change::corrupt, 3, "", tampered},   {change::plaintext, 3, "", tampered},
      {change::copy, 1, "", tampered},      {change::reflect, 1, "", copied},
      {change::corrupt, 1, "", notPaired},  {change::plaintext, 1, "", notPaired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.c)) + " at frame " + std::to_string(c.frame));
    tamperingRelay r(agent_->port(), c.c, c.frame);
    auto res =
        runProgram({binPath("quillstar"), "exec", "sh", "-c", "echo one; sleep 0.3; echo two"},
                   clientEnv(r.port()));
    ASSERT_TRUE(r.changed());
    EXPECT_EQ(res.status, 255) << res.out;
    EXPECT_EQ(res.out, c.out);
    std::string err = c.err;
    err.replace(err.find("ADDR"), 4, "127.0.0.1:" + std::to_string(r.port()));
    EXPECT_EQ(res.err, err);
  }
}

// Each connection seals with a key pair made for it alone: a frame recorded
// on one connection is useless on the next, and no private key of the
// client's is kept on disk.
TEST_F(ClientTest, EachConnectionSealsWithAKeyOfItsOwn) {
  pairAndLogin();
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    tamperingRelay r(agent_->port(), tamperingRelay::change::copy, 0);  // frame 0: none changed
    auto res = runProgram({binPath("quillstar"), "exec", "true"}, clientEnv(r.port()));
    ASSERT_EQ(res.status, 0) << res.err;
    auto doc = boost::json::parse(r.clientFirstMessage()).as_object();
    ASSERT_TRUE(doc.at("encrypted").as_bool());
    std::string pub(doc.at("client_pub").as_string());
    EXPECT_EQ(pub.size(), 64u);
    seen.insert(pub);
  }
  EXPECT_EQ(seen.size(), 2u);
  for (const auto& e : std::filesystem::directory_iterator(cfg_ + "/quillstar"))
    EXPECT_EQ(readAll(e.path().string()).find("private_key"), std::string::npos) << e.path();
}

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
  EXPECT_EQ(r.err, "quillstar: /etc/hostname is outside the folders the agent allows: use a path inside them\n");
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
    return runProgram(args, {{"HOME", ae_.home}, {"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@x"},
                             {"GIT_COMMITTER_NAME", "t"}, {"GIT_COMMITTER_EMAIL", "t@x"}});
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

TEST_F(ClientTest, SessionsHistoryStopAndRm) {
  pairAndLogin();
  {
    ptyClient c({binPath("quillstar"), "attach", "hist", "--", "/bin/sh"}, clientEnv());
    ASSERT_TRUE(c.readUntil(shellPrompt)) << c.out();
    c.type("echo marker$((6*7))\r");
    ASSERT_TRUE(c.sawText("marker42"));
    c.type("~.");
    EXPECT_EQ(c.wait(), 0);
  }
  auto r = q({"sessions"});
  EXPECT_NE(r.out.find("hist\t"), std::string::npos) << r.out;
  EXPECT_NE(q({"history", "hist"}).out.find("marker42"), std::string::npos);
  EXPECT_EQ(q({"stop", "hist"}).status, 0);
  r = q({"stop", "hist"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no running session is named \"hist\""), std::string::npos) << r.err;
  EXPECT_EQ(q({"rm", "hist"}).status, 0);
  r = q({"history", "hist"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(q({"rm", "--all"}).status, 0);
}

// Exit statuses as a remote shell's client has them: the client's own
// failures 255, so that a script tells them from the command's; a command
// the agent cannot start 127; usage 2; a refused request 1.
TEST_F(ClientTest, ExitStatusesAndWhatTheySay) {
  auto r = q({"agents"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no agent is paired"), std::string::npos) << r.err;
  pairAndLogin();
  ASSERT_EQ(q({"pair", "--name", "other", printPairing()}).status, 0);
  std::string addr = "127.0.0.1:" + std::to_string(agent_->port());
  std::string nobody = "127.0.0.1:" + std::to_string(freePort());  // nothing listens there
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of standard error
  };
  for (const Case& c : {
           Case{"nothing listens",
                {"--url", "ws://" + nobody + "/ws", "exec", "true"},
                255,
                "cannot reach the agent at " + nobody},
           Case{"a path that is not the agent's",
                {"--url", "ws://" + addr + "/wss", "exec", "true"},
                255,
                "there is no agent at /wss on " + addr},
           Case{"the root path",
                {"--url", "ws://" + addr + "/", "ls"},
                255,
                "there is no agent at / on " + addr},
           Case{"an unknown agent name",
                {"-a", "nosuch", "exec", "true"},
                255,
                "no paired agent is named \"nosuch\": the paired agents are dev-1, other"},
           Case{"a command the agent cannot find",
                {"exec", "no-such-command-qs"},
                127,
                "could not run \"no-such-command-qs\""},
           Case{"usage", {"exec"}, 2, "usage:"},
           Case{"a refused request",
                {"cat", ae_.home + "/missing.txt"},
                1,
                "does not exist on the agent"},
       }) {
    SCOPED_TRACE(c.name);
    r = q(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // A connection that is lost under a running command.
  relay cut(agent_->port());
  std::string out = ae_.home + "/lost-out";
  pid_t client =
      spawnClient({binPath("quillstar"), "exec", "sh", "-c", "echo started; exec sleep 30"},
                  clientEnv(cut.port()), out);
  ASSERT_GT(client, 0);
  ASSERT_TRUE(eventually([&] { return readAll(out) == "started\n"; }));
  cut.cut();
  EXPECT_EQ(waitExit(client), 255);
  EXPECT_NE(readAll(out + ".err").find("was lost"), std::string::npos) << readAll(out + ".err");
  r = q({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("quillstar ")) << r.out;
}

// On a terminal, the agent's key is checked before the PIN is asked for.
TEST_F(ClientTest, LoginChecksTheAgentBeforeAskingForThePIN) {
  std::string payload = printPairing();
  auto pos = payload.find("\"public_key\":\"") + 14;
  payload.replace(pos, 64, std::string(64, payload[pos] == 'a' ? 'b' : 'a'));
  ASSERT_EQ(q({"pair", payload}).status, 0);
  ptyClient c({binPath("quillstar"), "login"}, clientEnv());
  EXPECT_EQ(c.wait(), 255) << c.out();
  EXPECT_EQ(c.out().find("PIN"), std::string::npos) << c.out();
  EXPECT_NE(c.out().find("is not the paired agent"), std::string::npos) << c.out();
}

// A command that outlives its cancel (here a program in a session of its
// own, holding the output open): the user is told, and a second Ctrl-C
// leaves.
TEST_F(ClientTest, CtrlCOfACommandThatDoesNotStopSaysSoAndASecondLeaves) {
  pairAndLogin();
  std::string pidFile = ae_.home + "/stray.pid", out = ae_.home + "/out";
  pid_t client = spawnClient(
      {binPath("quillstar"), "exec", "sh", "-c",
       "setsid sh -c 'echo $$ > " + pidFile + "; exec sleep 60' & sleep 0.1; echo started; wait"},
      clientEnv(), out);
  ASSERT_GT(client, 0);
  ASSERT_TRUE(eventually([&] { return readAll(out) == "started\n"; }));
  ::kill(client, SIGINT);
  EXPECT_TRUE(eventually([&] {
    return readAll(out + ".err")
               .find("waiting for the agent to stop the command; Ctrl-C again to leave") !=
           std::string::npos;
  })) << readAll(out + ".err");
  ::kill(client, SIGINT);
  EXPECT_EQ(waitExit(client), 130);
  std::string stray = readAll(pidFile);
  if (!stray.empty()) ::kill(std::stoi(stray), SIGKILL);
}

// Names and texts of the agent's are shown, not obeyed by the terminal;
// the content of files stays byte for byte.
TEST_F(ClientTest, TextOfTheAgentCannotSteerTheTerminal) {
  pairAndLogin();
  const std::string evil =
                        "a\x1b]0;title\x07"
                        "b\nc",
                    shown = "a\\033]0;title\\ab\\nc";
  writeFile(ae_.home + "/" + evil, "\x1b[31mred\n");
  auto r = q({"ls", ae_.home});
  EXPECT_NE(r.out.find("  " + shown + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(q({"cat", ae_.home + "/" + evil}).out, "\x1b[31mred\n");
  // An error naming it.
  r = q({"ls", ae_.home + "/" + evil});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(shown + " is not a directory"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
  // A pairing store written before names were checked.
  std::string agents = readAll(cfg_ + "/quillstar/agents.json");
  ASSERT_NE(agents.find("\"name\":\"dev-1\""), std::string::npos) << agents;
  agents.replace(agents.find("\"name\":\"dev-1\""), 14, "\"name\":\"dev\\u001b[2J\"");
  agents.replace(agents.find("\"default\":\"dev-1\""), 17, "\"default\":\"dev\\u001b[2J\"");
  writeFile(cfg_ + "/quillstar/agents.json", agents);
  r = q({"agents"});
  EXPECT_NE(r.out.find("* dev\\033[2J\tdevice dev-1"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  // A payload with an escape in its device id, or one valid for centuries,
  // is refused.
  std::string payload = printPairing();
  std::string bad = payload;
  bad.replace(bad.find("\"dev-1\""), 7, "\"dev\\u001b]52;c;eA==\\u0007\\n\"");
  r = q({"pair", "--name", "x", bad});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("invalid pairing payload"), std::string::npos) << r.err;
  bad = payload;
  auto e = bad.find("\"pairing_expires_at\":");
  bad = bad.substr(0, e) + "\"pairing_expires_at\":32503680000}";
  r = q({"pair", "--name", "x", bad});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("more than a day ahead"), std::string::npos) << r.err;
  EXPECT_EQ(q({"pair", "--name", "x\x1b[2J", payload}).status, 2);
}

// Running and ended sessions are told apart: listed with their state,
// kept from rm while running, and a new program under an ended name is
// announced; a full agent names what to stop.
TEST_F(ClientTest, SessionStatesAndTheirMessages) {
  pairAndLogin();
  auto attach = [&](const std::string& id) {
    return std::vector<std::string>{binPath("quillstar"), "attach", id, "--", "/bin/sh"};
  };
  for (const char* id : {"live", "s2", "s3"}) {
    ptyClient c(attach(id), clientEnv());
    ASSERT_TRUE(c.readUntil(shellPrompt)) << c.out();
    c.type("echo mark-" + std::string(id) + "\r");
    ASSERT_TRUE(c.sawText("mark-" + std::string(id) + "\r\n"));
    c.type("\r~.");
    ASSERT_EQ(c.wait(), 0);
  }
  {
    ptyClient c(attach("done"), clientEnv());
    ASSERT_TRUE(c.readUntil(shellPrompt)) << c.out();
    c.type("exit\r");
    ASSERT_EQ(c.wait(), 0);
  }
  auto r = q({"sessions"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nlive\t[^\n]*\trunning\n"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\ndone\t[^\n]*\tended\n"))) << r.out;
  r = q({"sessions", "--json"});
  EXPECT_NE(r.out.find("\"session_id\":\"live\""), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\"session_id\":\"live\"[^}]*\"running\":true")))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\"session_id\":\"done\"[^}]*\"running\":false")))
      << r.out;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const Case& c : {
           Case{{"rm", "live"},
                "quillstar: session \"live\" is running: stop it first, or rm --force\n"},
           Case{{"rm", "--all"}, "running: "},
           Case{{"rm", "nosuch"},
                "quillstar: no session is named \"nosuch\": see \"quillstar sessions\"\n"},
           Case{{"history", "nosuch"},
                "quillstar: no session is named \"nosuch\": see \"quillstar sessions\"\n"},
       }) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    r = q(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_NE(q({"history", "live"}).out.find("mark-live"), std::string::npos)
      << "rm deleted a running session";
  {
    // The ended name: said before the new program starts.
    ptyClient c(attach("done"), clientEnv());
    EXPECT_TRUE(c.sawText("session done had ended")) << c.out();
    ASSERT_TRUE(c.readUntil(shellPrompt)) << c.out();
    c.type("\r~.");
    ASSERT_EQ(c.wait(), 0);
  }
  {
    // Four terminals are all the agent runs: the fifth names them.
    ptyClient c(attach("fifth"), clientEnv());
    EXPECT_EQ(c.wait(), 1) << c.out();
    std::smatch m;
    EXPECT_TRUE(std::regex_search(c.out(), m, std::regex("stop one of ([^\r\n]*) with")))
        << c.out();
    for (const char* id : {"live", "s2", "s3", "done"})
      EXPECT_NE(m.str(1).find(id), std::string::npos) << id << ": " << c.out();
  }
  // Stopped and deleted with --force.
  ASSERT_EQ(q({"rm", "--force", "live"}).status, 0);
  EXPECT_EQ(q({"sessions"}).out.find("\nlive\t"), std::string::npos);
  EXPECT_EQ(q({"stop", "live"}).status, 1);
  for (const char* id : {"s2", "s3", "done"}) EXPECT_EQ(q({"stop", id}).status, 0) << id;
}

TEST_F(ClientTest, AttachRefusesStandardInputThatIsNotATerminal) {
  pairAndLogin();
  std::string out = ae_.home + "/attach-out";
  pid_t client = spawnClient({binPath("quillstar"), "attach", "piped"}, clientEnv(), out);
  ASSERT_GT(client, 0);
  EXPECT_EQ(waitExit(client), 1);
  EXPECT_NE(readAll(out + ".err").find("standard input is not a terminal"), std::string::npos)
      << readAll(out + ".err");
}

// exec -t runs the command on a terminal of the agent, as attach does, and
// leaves nothing behind; without -t such a program is pointed to it.
TEST_F(ClientTest, ExecOnATerminal) {
  pairAndLogin();
  {
    // The program prints the new size once it has reached it, and only then
    // reads keys: keys typed at once could overtake the resize.
    ptyClient c({binPath("quillstar"), "exec", "-t", "--", "sh", "-c",
                 "stty size; tty; while [ \"$(stty size)\" = '30 100' ]; do sleep 0.1; done; "
                 "stty size; read x; echo got$x"},
                clientEnv(), 100, 30);
    ASSERT_TRUE(c.sawText("30 100\r\n")) << c.out();
    EXPECT_TRUE(c.sawText("/dev/pts/")) << c.out();
    EXPECT_EQ(c.attrs().c_lflag & (ECHO | ICANON), 0u) << "not in raw mode";
    c.resize(90, 20);
    EXPECT_TRUE(c.sawText("20 90\r\n")) << c.out();
    c.type("abc\r");
    EXPECT_TRUE(c.sawText("gotabc")) << c.out();
    EXPECT_EQ(c.wait(), 0) << c.out();
    EXPECT_EQ(c.attrs().c_lflag & (ECHO | ICANON), tcflag_t(ECHO | ICANON));
  }
  {
    // Ctrl-C is a key for the program, as over a remote shell's terminal.
    ptyClient c(
        {binPath("quillstar"), "exec", "-t", "--", "sh", "-c", "echo ready; sleep 30; echo slept"},
        clientEnv());
    ASSERT_TRUE(c.sawText("ready")) << c.out();
    c.type("\x03");
    EXPECT_EQ(c.wait(), 128 + SIGINT) << c.out();  // the program's end, as the agent reports it
    EXPECT_EQ(c.out().find("slept"), std::string::npos) << c.out();
  }
  EXPECT_EQ(q({"sessions"}).out.find("exec-t-"), std::string::npos)
      << "the terminal's history stayed";
  auto r = q({"exec", "tty"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "not a tty\n");
  EXPECT_EQ(r.err,
            "quillstar: \"tty\" needs a terminal: run it with quillstar exec -t -- tty ...\n");
}

}  // namespace
