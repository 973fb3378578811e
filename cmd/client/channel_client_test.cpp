// The client's side of the channel against the agent's server in this
// process: it is spoken when offered and remembered, and an agent that no
// longer offers it is refused, while one that never did is used as it is,
// and what an agent without it would change is refused rather than written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "errors.h"
#include "inprocess.h"
#include "session.h"
#include "store.h"
#include "testclient.h"
#include "testutil/tempdir.h"
#include "transport/protocol.h"

namespace {

using namespace std::chrono_literals;

class ChannelClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = *crypto::LoadOrCreateKeyPair(dir_.path() + "/agent-key.json");
    withChannel_ = start(true, withPort_);
    withoutChannel_ = start(false, withoutPort_);
    ASSERT_TRUE(withChannel_ && withoutChannel_);
  }
  void TearDown() override {
    if (withChannel_) withChannel_->Stop();
    if (withoutChannel_) withoutChannel_->Stop();
  }
  // The same agent key behind both: the second stands in for the agent
  // reinstalled with a version that has no channel.
  std::shared_ptr<server::DesktopServer> start(bool offer, unsigned short& port) {
    server::ServerOptions o;
    o.keyPair = keys_;
    o.offerChannel = offer;
    return qstest::StartInProcess(dir_.path(), std::move(o), port);
  }
  // A store with the agent paired under name, reached at port.
  client::Target pair(client::Store& store, const std::string& name, unsigned short port) {
    client::StoredAgent a;
    a.Name = name;
    a.Payload.DeviceID = "dev-1";
    a.Payload.LocalIP = "127.0.0.1";
    a.Payload.Port = std::to_string(port);
    a.Payload.PublicKey = crypto::PublicKeyHex(keys_.PublicKey);
    EXPECT_FALSE(store.Add(a, true));
    (void)store.KeyPair(true);
    auto t = client::ResolveTarget(store, name, "");
    EXPECT_TRUE(t.has_value());
    return *t;
  }

  testutil::TempDir dir_;
  crypto::KeyPair keys_;
  unsigned short withPort_ = 0, withoutPort_ = 0;
  std::shared_ptr<server::DesktopServer> withChannel_, withoutChannel_;
};

TEST_F(ChannelClientTest, SpokenWhenOfferedAndRefusedOnceTheAgentStopsOfferingIt) {
  testutil::TempDir home;
  client::Store store(home.path());
  auto t = pair(store, "mac", withPort_);
  {
    client::Session s(store, t);
    ASSERT_FALSE(s.LoginWithPIN("1357"));
    EXPECT_TRUE(s.conn().Channel());
    auto pong = s.Call(transport::kPing, "", 10s);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->Type, transport::kPong);
  }
  auto stored = store.Pick("mac");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->Channel) << "the channel was not remembered";

  // The same agent key, now without the channel: refused before anything
  // is sent in its boxes.
  auto again =
      client::ResolveTarget(store, "mac", "ws://127.0.0.1:" + std::to_string(withoutPort_) + "/ws");
  ASSERT_TRUE(again);
  client::Session s(store, *again);
  EXPECT_EQ(s.LoginWithPIN("1357"), client::Errc::ChannelRefused);
}

TEST_F(ChannelClientTest, AnAgentThatNeverSpokeItIsUsedAsItIs) {
  testutil::TempDir home;
  client::Store store(home.path());
  auto t = pair(store, "old", withoutPort_);
  client::Session s(store, t);
  ASSERT_FALSE(s.LoginWithPIN("1357"));
  EXPECT_FALSE(s.conn().Channel());
  auto pong = s.Call(transport::kPing, "", 10s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->Type, transport::kPong);
  auto stored = store.Pick("old");
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->Channel);
}

// An agent without the channel sends a file as JSON text, with U+FFFD for
// every byte that is not UTF-8: get and cat refuse such a file instead of
// writing its changed bytes, and pass text (even text holding U+FFFD).
TEST_F(ChannelClientTest, GetAndCatOfABinaryFileFailOnAnAgentWithoutTheChannel) {
  testutil::TempDir home;
  const std::string cfg = home.path() + "/cfg";
  client::Store store(cfg + "/quillstar");
  auto t = pair(store, "old", withoutPort_);
  {
    client::Session s(store, t);
    ASSERT_FALSE(s.LoginWithPIN("1357"));
    ASSERT_FALSE(s.conn().Channel());
  }
  auto quillstar = [&](std::vector<std::string> args) {
    args.insert(args.begin(), qstest::binPath("quillstar"));
    return qstest::runProgram(args, {{"HOME", home.path()}, {"XDG_CONFIG_HOME", cfg}});
  };
  std::string binary;
  for (int i = 0; i < 512; ++i) binary += static_cast<char>(i % 256);
  const std::string text = "caf\xC3\xA9 \xEF\xBF\xBD ok\n";  // a U+FFFD of its own
  const std::string remote = dir_.path() + "/";
  std::ofstream(remote + "bin.dat", std::ios::binary) << binary;
  std::ofstream(remote + "text.txt", std::ios::binary) << text;

  const std::string local = home.path() + "/bin.dat";
  auto r = quillstar({"get", remote + "bin.dat", local});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("is not UTF-8 text: this agent sends text only"), std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(local)) << "changed bytes were written";
  r = quillstar({"cat", remote + "bin.dat"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("is not UTF-8 text"), std::string::npos) << r.err;

  r = quillstar({"get", remote + "text.txt", home.path() + "/text.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::ifstream got(home.path() + "/text.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}), text);
  r = quillstar({"cat", remote + "text.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, text);
}

}  // namespace
