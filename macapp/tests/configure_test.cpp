// Provisioning against a fake relay on the loopback address, and the
// config.env that results.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/error.hpp>
#include <regex>
#include <sstream>

#include "agent_manager.h"
#include "support.h"
#include "system_services.h"

using namespace macapp;
using namespace std::chrono_literals;
using testsupport::LoopbackServer;
using testsupport::TempDir;

namespace {

const std::string kValidBody = R"({"device_id":"d","server_token":"s","client_token":"c"})";

class FailingRandom : public RandomSource {
 public:
  bool fill(std::span<unsigned char>) override { return false; }
};

// A home folder and an app bundle holding a stand-in agent.
class NolvantaConfigureTest : public ::testing::Test {
 protected:
  void makeInstall(const std::string& homeName = "home") {
    home = root / homeName;
    std::filesystem::create_directories(home);
    bundle = BundleLocation{root / "Nolvanta.app", root / "Nolvanta.app/Contents/Resources"};
    testsupport::writeFile(*bundle.resourceDirectory + "/quillstar-server", "#!/bin/sh\n", 0755);
  }
  void SetUp() override { makeInstall(); }

  std::unique_ptr<AgentManager> manager(const std::string& provisionURL, Timeouts timeouts = {},
                                        RandomSource* rnd = nullptr) {
    Settings s;
    s.provisionURL = provisionURL;
    s.relayURL = "wss://relay.example.test";
    return std::make_unique<AgentManager>(home, bundle, s, AgentManager::Services{http, processes, rnd ? *rnd : random},
                                          timeouts);
  }

  TempDir root;
  std::string home;
  BundleLocation bundle;
  CurlHttpClient http;
  PosixProcessRunner processes;
  SodiumRandom random;
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

TEST_F(NolvantaConfigureTest, ProvisionsAndWritesTheSevenLines) {
  // A home whose name holds a quote, a comma and a colon: written unchanged.
  makeInstall("ann's, home:x");
  LoopbackServer relay([](int fd, const std::string&, std::stop_token) {
    testsupport::sendAll(fd, testsupport::httpReply(
                                 200, R"({"device_id":"d","extra":[1,2],"server_token":"s","client_token":"c"})"));
  });
  ::mkdir((home + "/.quillstar").c_str(), 0755);
  auto m = manager(relay.url("/provision"));
  ASSERT_TRUE(m->ensureConfigured());

  // The request: a POST to the endpoint without body or content type.
  auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("POST /provision HTTP/1.1\r\n")) << requests[0];
  EXPECT_EQ(requests[0].find("Content-Type"), std::string::npos) << requests[0];
  EXPECT_TRUE(requests[0].ends_with("\r\n\r\n"));

  const std::string text = testsupport::readFile(m->configPath);
  EXPECT_TRUE(text.ends_with("'\n"));
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
  auto lines = splitLines(text);
  ASSERT_EQ(lines.size(), 7u) << text;
  EXPECT_EQ(lines[0], "QUILLSTAR_DEVICE_ID='d'");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("QUILLSTAR_JWT_SECRET='[0-9a-f]{64}'"))) << lines[1];
  EXPECT_EQ(lines[2], "QUILLSTAR_RELAY_SERVER_TOKEN='s'");
  EXPECT_EQ(lines[3], "QUILLSTAR_RELAY_CLIENT_TOKEN='c'");
  EXPECT_EQ(lines[4], "QUILLSTAR_RELAY_URL='wss://relay.example.test'");
  EXPECT_EQ(lines[5], "QUILLSTAR_PORT='8765'");
  EXPECT_EQ(lines[6], "QUILLSTAR_ALLOWED_PATHS='" + root.path() + "/ann'\\''s, home:x'");

  // The shell reads the home back unchanged.
  auto allowed = processes.run("/bin/zsh", {"-c", "set -a; source \"$1\"; printf %s \"$QUILLSTAR_ALLOWED_PATHS\"",
                                           "zsh", m->configPath});
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->standardOutput, home);

  EXPECT_EQ(testsupport::fileMode(m->stateDirectory), 0700u);
  EXPECT_EQ(testsupport::fileMode(m->configPath), 0600u);
  EXPECT_EQ(testsupport::readFile(m->logPath), "");
  EXPECT_EQ(testsupport::fileMode(m->logPath), 0600u);
  EXPECT_FALSE(testsupport::exists(m->configPath + ".tmp"));

  // Configured now: a second call sends nothing and changes nothing.
  ASSERT_TRUE(m->ensureConfigured());
  EXPECT_EQ(relay.requestCount(), 1);
  EXPECT_EQ(testsupport::readFile(m->configPath), text);
}

TEST_F(NolvantaConfigureTest, RelayRepliesThatProvisionNothing) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::error_code code;
    std::string description;  // empty: only the code is checked
  };
  const auto jsonError = [](boost::json::error e) { return boost::json::make_error_code(e); };
  const Case cases[] = {
      {"201", 201, kValidBody, Errc::ProvisionFailed, "Relay did not return 200"},
      {"204", 204, "", Errc::ProvisionFailed, "Relay did not return 200"},
      {"500", 500, kValidBody, Errc::ProvisionFailed, "Relay did not return 200"},
      {"empty member", 200, R"({"device_id":"d","server_token":"s","client_token":""})", Errc::ProvisionFailed,
       "Relay response was missing required fields"},
      {"missing member", 200, R"({"device_id":"d","server_token":"s"})", jsonError(boost::json::error::not_found), ""},
      {"null member", 200, R"({"device_id":"d","server_token":"s","client_token":null})",
       jsonError(boost::json::error::not_string), ""},
      {"number member", 200, R"({"device_id":7,"server_token":"s","client_token":"c"})",
       jsonError(boost::json::error::not_string), ""},
      {"array", 200, R"(["d","s","c"])", jsonError(boost::json::error::not_object), ""},
      {"empty body", 200, "", {}, ""},
      {"not JSON", 200, "<html>", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer relay([&](int fd, const std::string&, std::stop_token) {
      testsupport::sendAll(fd, testsupport::httpReply(c.status, c.body));
    });
    auto m = manager(relay.url("/provision"));
    auto r = m->ensureConfigured();
    ASSERT_FALSE(r);
    if (c.code) {
      EXPECT_EQ(r.error().code(), c.code) << r.error().errorDescription();
    } else {
      EXPECT_EQ(r.error().code().category(), boost::json::make_error_code(boost::json::error::syntax).category());
    }
    if (!c.description.empty()) {
      EXPECT_EQ(r.error().errorDescription(), c.description);
    }
    EXPECT_FALSE(r.error().errorDescription().empty());
    EXPECT_FALSE(testsupport::exists(m->configPath));
    EXPECT_FALSE(testsupport::exists(m->logPath));
  }
}

TEST_F(NolvantaConfigureTest, ExistingConfigIsLeftByteForByte) {
  for (const std::string& content : {std::string(), std::string("QUILLSTAR_DEVICE_ID=half\n\xff\x00 junk", 22)}) {
    LoopbackServer relay([](int fd, const std::string&, std::stop_token) {
      testsupport::sendAll(fd, testsupport::httpReply(200, kValidBody));
    });
    auto m = manager(relay.url("/provision"));
    std::filesystem::remove_all(m->stateDirectory);
    testsupport::writeFile(m->configPath, content, 0644);
    ::chmod(m->stateDirectory.c_str(), 0755);

    ASSERT_TRUE(m->ensureConfigured());
    EXPECT_EQ(testsupport::readFile(m->configPath), content);
    EXPECT_EQ(testsupport::fileMode(m->configPath), 0644u);
    EXPECT_EQ(relay.requestCount(), 0);
    EXPECT_FALSE(testsupport::exists(m->logPath));
    EXPECT_EQ(testsupport::fileMode(m->stateDirectory), 0700u);
  }
}

TEST_F(NolvantaConfigureTest, MissingBundledAgentStopsBeforeAnyRequest) {
  std::filesystem::remove(*bundle.resourceDirectory + "/quillstar-server");
  LoopbackServer relay([](int fd, const std::string&, std::stop_token) {
    testsupport::sendAll(fd, testsupport::httpReply(200, kValidBody));
  });
  auto m = manager(relay.url("/provision"));
  auto r = m->ensureConfigured();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Errc::MissingBundledAgent);
  EXPECT_EQ(r.error().errorDescription(),
            "Bundled agent was not found at " + *bundle.resourceDirectory + "/quillstar-server. Reinstall Nolvanta.app.");
  EXPECT_TRUE(testsupport::exists(m->stateDirectory));
  EXPECT_FALSE(testsupport::exists(m->configPath));
  EXPECT_EQ(relay.requestCount(), 0);
}

TEST_F(NolvantaConfigureTest, BundleWithoutResourceDirectoryLooksInsideContents) {
  BundleLocation bare{root / "Nolvanta.app", std::nullopt};
  AgentManager m(home, bare, Settings{}, AgentManager::Services{http, processes, random});
  EXPECT_EQ(m.bundledAgentPath, root / "Nolvanta.app/Contents/Resources/quillstar-server");
  EXPECT_EQ(m.launchAgentPath, home + "/Library/LaunchAgents/app.quillstar.server.plist");
  EXPECT_EQ(m.logPath, home + "/.quillstar/server.log");
}

TEST_F(NolvantaConfigureTest, NoSecretOrUnwritableFileLeavesNoConfig) {
  LoopbackServer relay([](int fd, const std::string&, std::stop_token) {
    testsupport::sendAll(fd, testsupport::httpReply(200, kValidBody));
  });
  FailingRandom noRandom;
  auto m = manager(relay.url("/provision"), {}, &noRandom);
  auto r = m->ensureConfigured();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errorDescription(), "Failed to generate local secret");
  EXPECT_FALSE(testsupport::exists(m->configPath));

  // A folder stands where the temporary file must go.
  auto blocked = manager(relay.url("/provision"));
  std::filesystem::create_directories(blocked->configPath + ".tmp/keep");
  auto w = blocked->ensureConfigured();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code().category(), std::system_category());
  EXPECT_FALSE(testsupport::exists(blocked->configPath));
  EXPECT_FALSE(testsupport::exists(blocked->logPath));
}

TEST_F(NolvantaConfigureTest, TransportFailuresAreThePlatformsErrors) {
  {
    auto m = manager("http://127.0.0.1:" + std::to_string(testsupport::unusedPort()) + "/provision");
    auto r = m->ensureConfigured();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code().category().name(), std::string("curl"));
    EXPECT_FALSE(testsupport::exists(m->configPath));
  }
  {
    // A relay that accepts and stays silent: the idle time-out ends the
    // request well before the wait would.
    LoopbackServer silent([](int, const std::string&, std::stop_token stop) { testsupport::pause(stop, 10s); });
    auto m = manager(silent.url("/provision"), Timeouts{500ms, 8000ms, 1500ms, 2000ms});
    auto begun = std::chrono::steady_clock::now();
    auto r = m->ensureConfigured();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), std::errc::timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
    EXPECT_FALSE(testsupport::exists(m->configPath));
  }
}

TEST_F(NolvantaConfigureTest, ReplyTricklingPastTheWaitGivesNoResponseAndIsDiscarded) {
  // The complete, valid reply takes about 2.5 seconds to arrive, one byte at
  // a time; the wait gives up after 1 second.
  std::atomic<bool> sent{false};
  LoopbackServer relay([&](int fd, const std::string&, std::stop_token stop) {
    std::string reply = testsupport::httpReply(200, kValidBody);
    auto head = reply.find("\r\n\r\n") + 4;
    testsupport::sendAll(fd, reply.substr(0, head));
    for (size_t i = head; i < reply.size() && !stop.stop_requested(); ++i) {
      testsupport::pause(stop, 45ms);
      testsupport::sendAll(fd, reply.substr(i, 1));
    }
    sent = true;
  });
  auto m = manager(relay.url("/provision"), Timeouts{800ms, 1000ms, 1500ms, 2000ms});
  auto r = m->ensureConfigured();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Errc::ProvisionFailed);
  EXPECT_EQ(r.error().errorDescription(), "No response");

  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!sent && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(sent);
  std::this_thread::sleep_for(200ms);  // let the late completion land
  EXPECT_FALSE(testsupport::exists(m->configPath));
}

TEST_F(NolvantaConfigureTest, OverlappingCallsProvisionOnce) {
  LoopbackServer relay([](int fd, const std::string&, std::stop_token stop) {
    testsupport::pause(stop, 300ms);
    testsupport::sendAll(fd, testsupport::httpReply(200, kValidBody));
  });
  auto m = manager(relay.url("/provision"));
  Result<void> a = std::unexpected(NolvantaError::provisionFailed("unset"));
  Result<void> b = a;
  {
    std::jthread first([&] { a = m->ensureConfigured(); });
    std::jthread second([&] { b = m->ensureConfigured(); });
  }
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_EQ(relay.requestCount(), 1);
  EXPECT_EQ(splitLines(testsupport::readFile(m->configPath)).size(), 7u);
}

}  // namespace
