// quillstar against the real agent: pairing (from the payload's text or a
// picture of its QR code), login, logout and the store of agents, and the
// names and texts of the agent that must not steer the terminal.
#include <png.h>

#include <set>

#include "fixture.h"

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace clienttest {
namespace {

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
  fs::copy(cfg_ + "/quillstar", other + "/quillstar",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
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
                     " (from QUILLSTAR_URL) is not the paired agent (its key differs): pair "
                     "again, or use that agent's own address\n";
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

// On a terminal, a refused token is reported and the PIN asked for once,
// without echo; the command then goes on with the new token.
TEST_F(ClientTest, RefusedTokenAsksForThePINOnATerminal) {
  pairAndLogin();
  std::string other = ae_.home + "/cfg2";
  fs::create_directories(other + "/quillstar");
  fs::copy(cfg_ + "/quillstar", other + "/quillstar",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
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

}  // namespace
// The address an agent is reached at is kept with it (from --url, or from
// the line of an agent that listens on one address), QUILLSTAR_URL is for
// the agent used without -a only, and a key mismatch names the address and
// where it came from.
TEST_F(ClientTest, AnAgentsAddressIsKeptAndAMismatchSaysWhereItCameFrom) {
  const std::string here = "ws://127.0.0.1:" + std::to_string(agent_->port()) + "/ws";
  auto noURL = clientEnv();
  noURL.erase("QUILLSTAR_URL");
  auto run = [&](std::vector<std::string> args, const std::map<std::string, std::string>& env,
                 const std::string& in = "") {
    args.insert(args.begin(), binPath("quillstar"));
    return runProgram(args, env, in);
  };
  // An agent on one address names it in its line, and pairing keeps it.
  auto env = agentEnv_;
  env["HOME"] = ae_.home;
  env["QUILLSTAR_PORT"] = std::to_string(agent_->port());
  env["QUILLSTAR_LISTEN_ADDRESS"] = "127.0.0.1";
  auto line = runProgram({binPath("quillstar-server"), "--print-pairing"}, env);
  ASSERT_EQ(line.status, 0) << line.err;
  ASSERT_EQ(run({"pair", "--name", "main", line.out}, noURL).status, 0);
  ASSERT_EQ(run({"login"}, noURL, "1234\n").status, 0);
  EXPECT_EQ(run({"exec", "echo", "hi"}, noURL).out, "hi\n");
  EXPECT_NE(run({"agents"}, noURL).out.find(here), std::string::npos);

  // A second agent, paired with --url and not the default.
  AgentEnv otherEnv = makeAgentEnv("5678");
  auto otherVars = otherEnv.env();
  otherVars["QUILLSTAR_RELAY_CLIENT_TOKEN"] = "relay-token";
  Agent other(otherEnv.home, otherVars);
  ASSERT_TRUE(other.Start());
  const std::string there = "ws://127.0.0.1:" + std::to_string(other.port()) + "/ws";
  otherVars["HOME"] = otherEnv.home;
  otherVars["QUILLSTAR_PORT"] = std::to_string(other.port());
  auto otherLine = runProgram({binPath("quillstar-server"), "--print-pairing"}, otherVars);
  ASSERT_EQ(otherLine.status, 0) << otherLine.err;
  ASSERT_EQ(run({"pair", "--name", "other", "--url", there, otherLine.out}, noURL).status, 0);
  // QUILLSTAR_URL (this test's own agent) does not take "other" elsewhere.
  ASSERT_EQ(run({"-a", "other", "login"}, clientEnv(), "5678\n").status, 0);
  EXPECT_EQ(run({"-a", "other", "exec", "echo", "there"}, clientEnv()).out, "there\n");
  EXPECT_EQ(run({"exec", "echo", "here"}, clientEnv()).out, "here\n");

  // The wrong agent's address stored for "main": the refusal says so.
  ASSERT_EQ(run({"agents", "--set-url", "main", there}, noURL).status, 0);
  auto r = run({"exec", "true"}, noURL);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(
      r.err.find("the agent at 127.0.0.1:" + std::to_string(other.port()) +
                 " (stored for main: see quillstar agents --set-url) is not the paired agent"),
      std::string::npos)
      << r.err;
  r = run({"--url", there, "exec", "true"}, noURL);
  EXPECT_NE(r.err.find("(given with --url) is not the paired agent"), std::string::npos) << r.err;
  EXPECT_EQ(run({"agents", "--set-url", "main", "http://x"}, noURL).status, 2);
  EXPECT_EQ(run({"agents", "--set-url", "nobody", there}, noURL).status, 1);
  ASSERT_EQ(run({"agents", "--set-url", "main", here}, noURL).status, 0);
  EXPECT_EQ(run({"exec", "echo", "back"}, noURL).out, "back\n");
  fs::remove_all(otherEnv.home);
}

}  // namespace clienttest
