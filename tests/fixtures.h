// The fixture of the suites that test the real agent binary.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "testclient.h"

namespace qstest {

// The agent binary, started for each test with a temporary HOME and the PIN
// "2468" set by quillstar-pin (at its own bcrypt cost).
class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = makeAgentEnv("2468");
    ASSERT_FALSE(env_.home.empty()) << "quillstar-pin failed";
    agent_ = std::make_unique<Agent>(env_.home, env_.env());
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
  std::string stateFile(const std::string& name) const {
    return readAll(env_.home + "/.quillstar/" + name);
  }

  AgentEnv env_;
  std::unique_ptr<Agent> agent_;
};

}  // namespace qstest
