// The app against the real agent bundled into the built app.

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "agent_manager.h"
#include "support.h"
#include "system_services.h"
#include "text.h"

using namespace macapp;
using namespace std::chrono_literals;
using testsupport::LoopbackServer;
using testsupport::TempDir;

namespace {

#define REQUIRE_BUNDLED_AGENT()                                                                       \
  if (testsupport::bundledAgent().empty())                                                            \
  GTEST_SKIP() << "quillstar-server is not in the built bundle (build the target nolvanta_bundled_agent)"

// The app's processes inherit HOME; point it at a fresh folder for the test.
class NolvantaRealAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) savedHome = h;
    home = root / "home";
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override {
    if (savedHome) ::setenv("HOME", savedHome->c_str(), 1);
    else ::unsetenv("HOME");
  }
  std::unique_ptr<AgentManager> manager(Settings s = {}) {
    const std::string bundle = std::string(QS_BUILD_DIR) + "/Nolvanta.app";
    return std::make_unique<AgentManager>(home, BundleLocation{bundle, bundle + "/Contents/Resources"}, s,
                                          AgentManager::Services{http, processes, random});
  }

  TempDir root;
  std::string home;
  std::optional<std::string> savedHome;
  CurlHttpClient http;
  PosixProcessRunner processes;
  SodiumRandom random;
};

TEST_F(NolvantaRealAgentTest, PairingQROutputIsTheAgentsOwnText) {
  REQUIRE_BUNDLED_AGENT();
  LoopbackServer relay([](int fd, const std::string&, std::stop_token) {
    testsupport::sendAll(fd, testsupport::httpReply(200, R"({"device_id":"dev-1","server_token":"s","client_token":"c"})"));
  });
  Settings s;
  s.provisionURL = relay.url("/provision");
  s.relayURL = "wss://relay.example.test";
  auto m = manager(s);
  ASSERT_TRUE(m->ensureConfigured());

  auto text = m->pairingQROutput();
  ASSERT_TRUE(text) << text.error().errorDescription();
  std::vector<std::string> lines;
  std::stringstream ss(*text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  ASSERT_GT(lines.size(), 8u) << *text;
  // The code's quiet zone: its first rows are full blocks only.
  EXPECT_FALSE(lines[0].empty());
  EXPECT_EQ(lines[0].find_first_not_of("\xe2\x96\x88"), std::string::npos) << lines[0];
  EXPECT_NE(text->find("\nDevice ID: dev-1\nRelay:     wss://relay.example.test\nLocal:     ws://"), std::string::npos) << *text;
  EXPECT_NE(text->find(":8765\nExpires:   "), std::string::npos) << *text;
  // The agent made its key pair in the home the app gave it.
  EXPECT_TRUE(testsupport::exists(home + "/.quillstar/keypair.json"));
}

TEST_F(NolvantaRealAgentTest, PairingFailureCarriesTheAgentsMessage) {
  REQUIRE_BUNDLED_AGENT();
  // Not provisioned for pairing: no client token, so the agent refuses.
  auto m = manager();
  m->ensureStateDirectoryExists();
  ASSERT_TRUE(atomicWrite(envLine("QUILLSTAR_DEVICE_ID", "d") + "\n" + envLine("QUILLSTAR_RELAY_CLIENT_TOKEN", "") + "\n",
                          m->configPath, 0600));
  auto text = m->pairingQROutput();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().code(), Errc::ProcessFailed);
  EXPECT_TRUE(text.error().errorDescription().ends_with("invalid pairing payload")) << text.error().errorDescription();
}

TEST_F(NolvantaRealAgentTest, HealthCheckAgainstTheAgent) {
  REQUIRE_BUNDLED_AGENT();
  const int port = testsupport::unusedPort();
  Settings s;
  s.healthURL = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
  auto m = manager(s);
  {
    testsupport::RunningAgent agent(testsupport::bundledAgent(), home, port);
    bool healthy = false;
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!(healthy = m->isAgentHealthy()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(healthy) << testsupport::readFile(home + "/agent.log");
  }
  EXPECT_FALSE(m->isAgentHealthy());
}

}  // namespace
