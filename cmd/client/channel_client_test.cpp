// The client's side of the channel against the agent's server in this
// process: it is spoken when offered and remembered, and an agent that no
// longer offers it is refused, while one that never did is used as it is.
#include <gtest/gtest.h>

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

TEST_F(ChannelClientTest, ExecTakesByteStreamsOnlyFromAnAgentThatOffersThem) {
  // The client's binary against both agents, logged in beforehand: the one
  // that offers "run" gets RUN, the other the EXEC it has always had.
  struct Agent {
    const char* name;
    unsigned short port;
    bool run;
  } agents[] = {{"with", withPort_, true}, {"without", withoutPort_, false}};
  for (const auto& a : agents) {
    SCOPED_TRACE(a.name);
    testutil::TempDir home;
    client::Store store(home.path() + "/quillstar");
    auto t = pair(store, a.name, a.port);
    {
      client::Session s(store, t);
      ASSERT_FALSE(s.LoginWithPIN("1357"));
      EXPECT_EQ(s.conn().Offers(channel::capability::kRun), a.run);
    }
    auto exec = [&](std::vector<std::string> args, const std::string& in = "") {
      args.insert(args.begin(), {qstest::binPath("quillstar"), "exec"});
      return qstest::runProgram(args, {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home.path()}},
                                in);
    };
    auto r = exec({"--", "cat"}, "abc");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, a.run ? "abc" : "") << "input goes only with --stdin to EXEC";
    r = exec({"--", "sh", "-c", "printf o; sleep 0.2; printf e >&2"});
    EXPECT_EQ(r.out, a.run ? "o" : "oe");
    EXPECT_EQ(r.err, a.run ? "e" : "");
    EXPECT_EQ(exec({"--", "sh", "-c", "kill -KILL $$"}).status, a.run ? 128 + 9 : 255);
  }
}

}  // namespace
