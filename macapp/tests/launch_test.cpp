// The launch agent's property list, the launchctl sequences and the health
// check.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "agent_manager.h"
#include "support.h"
#include "system_services.h"
#include "text.h"

using namespace macapp;
using namespace std::chrono_literals;
using testsupport::LoopbackServer;
using testsupport::TempDir;

namespace {

class NolvantaLaunchTest : public ::testing::Test {
 protected:
  std::unique_ptr<AgentManager> manager(const std::string& home, const std::string& bundleDir, Settings s = {}) {
    std::filesystem::create_directories(home);
    return std::make_unique<AgentManager>(home, BundleLocation{bundleDir, bundleDir + "/Contents/Resources"}, s,
                                          AgentManager::Services{http, processes, random});
  }

  TempDir root;
  CurlHttpClient http;
  PosixProcessRunner processes;
  SodiumRandom random;
};

TEST_F(NolvantaLaunchTest, PropertyListByteForByte) {
  const std::string home = root / "ann";
  auto m = manager(home, root / "Applications/Nolvanta.app");
  ASSERT_TRUE(m->writeLaunchAgent());
  const std::string command = "set -a; source &apos;" + home + "/.quillstar/config.env&apos;; set +a; exec &apos;" +
                              root.path() + "/Applications/Nolvanta.app/Contents/Resources/quillstar-server&apos;";
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "    <key>Label</key>\n"
      "    <string>app.quillstar.server</string>\n"
      "    <key>ProgramArguments</key>\n"
      "    <array>\n"
      "        <string>/bin/zsh</string>\n"
      "        <string>-lc</string>\n"
      "        <string>" + command + "</string>\n"
      "    </array>\n"
      "    <key>RunAtLoad</key>\n"
      "    <true/>\n"
      "    <key>KeepAlive</key>\n"
      "    <true/>\n"
      "    <key>StandardOutPath</key>\n"
      "    <string>" + home + "/.quillstar/server.log</string>\n"
      "    <key>StandardErrorPath</key>\n"
      "    <string>" + home + "/.quillstar/server.log</string>\n"
      "</dict>\n"
      "</plist>";
  EXPECT_EQ(testsupport::readFile(m->launchAgentPath), expected);
  EXPECT_EQ(testsupport::fileMode(m->launchAgentPath), 0600u);

  // Rewritten in full on every call, the mode set again.
  ::chmod(m->launchAgentPath.c_str(), 0644);
  testsupport::writeFile(m->launchAgentPath, "stale", 0644);
  ASSERT_TRUE(m->writeLaunchAgent());
  EXPECT_EQ(testsupport::readFile(m->launchAgentPath), expected);
  EXPECT_EQ(testsupport::fileMode(m->launchAgentPath), 0600u);
}

TEST_F(NolvantaLaunchTest, AwkwardHomeSurvivesPlistParserAndShell) {
  // Markup and quote characters in both the home and the bundle path.
  const std::string home = root / "a&b <c> d'e";
  const std::string bundleDir = root / "Apps & <Tools>/it's/Nolvanta.app";
  auto m = manager(home, bundleDir);
  ASSERT_TRUE(m->writeLaunchAgent());

  auto parsed = processes.run("/usr/bin/env", {"python3", "-c",
                                               "import json, plistlib, sys\n"
                                               "print(json.dumps(plistlib.load(open(sys.argv[1], 'rb'))))",
                                               m->launchAgentPath});
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->exitStatus, 0) << parsed->standardError;
  const auto plist = boost::json::parse(parsed->standardOutput).as_object();
  EXPECT_EQ(plist.size(), 6u);
  EXPECT_EQ(plist.at("Label").as_string(), "app.quillstar.server");
  const auto& args = plist.at("ProgramArguments").as_array();
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0].as_string(), "/bin/zsh");
  EXPECT_EQ(args[1].as_string(), "-lc");
  EXPECT_EQ(args[2].as_string(), m->agentCommand());
  EXPECT_TRUE(plist.at("RunAtLoad").as_bool());
  EXPECT_TRUE(plist.at("KeepAlive").as_bool());
  EXPECT_EQ(plist.at("StandardOutPath").as_string(), m->logPath);
  EXPECT_EQ(plist.at("StandardErrorPath").as_string(), m->logPath);

  // Run the command as the job would: the shell must find both files and
  // hand the agent the configuration unchanged.
  m->ensureStateDirectoryExists();
  ASSERT_TRUE(atomicWrite(envLine("QUILLSTAR_ALLOWED_PATHS", home) + "\n", m->configPath, 0600));
  testsupport::writeFile(m->bundledAgentPath, "#!/bin/sh\nprintf '%s|%s|%s' \"$QUILLSTAR_ALLOWED_PATHS\" \"$0\" \"$*\"\n", 0755);
  auto ran = processes.run(std::string(args[0].as_string()), {std::string(args[1].as_string()), std::string(args[2].as_string())});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exitStatus, 0) << ran->standardError;
  EXPECT_TRUE(ran->standardOutput.ends_with(home + "|" + m->bundledAgentPath + "|")) << ran->standardOutput;

  // The pairing command is the same line with --print-qr.
  auto qr = m->pairingQROutput();
  ASSERT_TRUE(qr);
  EXPECT_TRUE(qr->ends_with(home + "|" + m->bundledAgentPath + "|--print-qr")) << *qr;
}

// A stand-in launchctl: records each call's arguments, and fails a
// subcommand (status 5, the file's text on stderr) when fail-<subcommand> exists.
class NolvantaLaunchctlTest : public NolvantaLaunchTest {
 protected:
  void SetUp() override {
    tool = root / "bin/launchctl";
    testsupport::writeFile(tool,
                           "#!/bin/sh\n"
                           "d=$(dirname \"$0\")\n"
                           "printf '%s\\n' \"$*\" >> \"$d/calls\"\n"
                           "if [ -f \"$d/fail-$1\" ]; then echo \"$1 says no\"; cat \"$d/fail-$1\" >&2; exit 5; fi\n",
                           0755);
    Settings s;
    s.launchctlPath = tool;
    m = manager(root / "home", root / "Nolvanta.app", s);
  }
  void failOn(const std::string& sub, const std::string& message) { testsupport::writeFile(root / ("bin/fail-" + sub), message); }
  std::string calls() {
    std::string c = testsupport::readFile(root / "bin/calls");
    std::filesystem::remove(root / "bin/calls");
    return c;
  }

  std::string tool;
  std::unique_ptr<AgentManager> m;
  const std::string domain = "gui/" + std::to_string(::getuid());
};

TEST_F(NolvantaLaunchctlTest, StartAndStopSequences) {
  const std::string plist = m->launchAgentPath;
  const std::string kick = "kickstart -k " + domain + "/app.quillstar.server\n";

  m->start();
  EXPECT_EQ(calls(), "bootstrap " + domain + " " + plist + "\n" + kick);
  ASSERT_TRUE(m->stop());
  EXPECT_EQ(calls(), "bootout " + domain + " " + plist + "\n");

  // Already loaded: bootstrap fails, so restart, load the old way, restart.
  failOn("bootstrap", "Bootstrap failed: 5: Input/output error\n");
  failOn("kickstart", "no such service\n");
  failOn("load", "already loaded\n");
  m->start();
  EXPECT_EQ(calls(), "bootstrap " + domain + " " + plist + "\n" + kick + "load " + plist + "\n" + kick);

  // Not loaded: bootout fails, unload is tried and succeeds.
  failOn("bootout", "Boot-out failed: 3: No such process\n");
  ASSERT_TRUE(m->stop());
  EXPECT_EQ(calls(), "bootout " + domain + " " + plist + "\nunload " + plist + "\n");

  // Both fail: the error is unload's, trimmed.
  failOn("unload", "  Unload failed: 5: Input/output error\n\n");
  auto r = m->stop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Errc::ProcessFailed);
  EXPECT_EQ(r.error().errorDescription(), "Unload failed: 5: Input/output error");
}

TEST_F(NolvantaLaunchctlTest, MissingLaunchctl) {
  std::filesystem::remove(tool);
  m->start();  // absorbs everything
  auto r = m->stop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), std::error_code(ENOENT, std::system_category()));
  EXPECT_NE(r.error().errorDescription().find(tool), std::string::npos);
}

TEST_F(NolvantaLaunchTest, HealthCheck) {
  auto check = [&](const std::string& url) {
    Settings s;
    s.healthURL = url;
    return manager(root / "home", root / "Nolvanta.app", s)->isAgentHealthy();
  };
  for (int status : {200, 204, 500}) {
    SCOPED_TRACE(status);
    LoopbackServer agent([&](int fd, const std::string& request, std::stop_token) {
      EXPECT_TRUE(request.starts_with("GET /healthz HTTP/1.1\r\n")) << request;
      testsupport::sendAll(fd, testsupport::httpReply(status, status == 204 ? "" : R"({"status":"ok"})"));
    });
    EXPECT_EQ(check(agent.url("/healthz")), status == 200);
  }

  // Accepts, never answers: false once the 2-second cap is reached.
  LoopbackServer silent([](int, const std::string&, std::stop_token stop) { testsupport::pause(stop, 10s); });
  auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(check(silent.url("/healthz")));
  auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 2500ms);

  // Nothing listens: false at once.
  begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(check("http://127.0.0.1:" + std::to_string(testsupport::unusedPort()) + "/healthz"));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);

  EXPECT_FALSE(check("not a url"));
}

}  // namespace
