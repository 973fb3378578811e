// The fixture of the suites that test the real agent binary.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "testclient.h"

namespace qstest {

// The agent binary, started for each test with a temporary HOME and the PIN
// "2468" set by quillstar-pin (at its own bcrypt cost). A suite that needs
// files in HOME or other variables before the agent starts overrides
// prepare().
class AgentFixture : public ::testing::Test {
 protected:
  explicit AgentFixture(std::string pin = "2468") : pin_(std::move(pin)) {}

  // Called once HOME exists, before the agent starts, with its environment.
  virtual void prepare(std::map<std::string, std::string>& /*env*/) {}

  void SetUp() override {
    env_ = makeAgentEnv(pin_);
    ASSERT_FALSE(env_.home.empty()) << "quillstar-pin failed";
    auto env = env_.env();
    prepare(env);
    if (HasFatalFailure()) return;
    agent_ = std::make_unique<Agent>(env_.home, env);
    ASSERT_TRUE(agent_->Start()) << agent_->stderrText();
  }
  void TearDown() override {
    agent_.reset();
    if (!env_.home.empty()) std::filesystem::remove_all(env_.home);
  }
  void restart() {
    agent_->Stop();
    ASSERT_TRUE(agent_->Start()) << agent_->stderrText();
  }
  std::unique_ptr<WSClient> connect() {
    auto c = std::make_unique<WSClient>();
    EXPECT_TRUE(c->Connect(agent_->port()));
    return c;
  }
  // The agent's public key, from the key pair it made at its first start.
  crypto::Key agentPublicKey() const {
    auto keys = crypto::LoadOrCreateKeyPair(env_.home + "/.quillstar/keypair.json");
    EXPECT_TRUE(keys);
    return keys ? keys->PublicKey : crypto::Key{};
  }
  std::string stateFile(const std::string& name) const {
    return readAll(env_.home + "/.quillstar/" + name);
  }

  std::string pin_;
  AgentEnv env_;
  std::unique_ptr<Agent> agent_;
};

}  // namespace qstest
