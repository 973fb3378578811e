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

#include "client/errors.h"
#include "client/session.h"
#include "client/store.h"
#include "crypto/crypto.h"
#include "inprocess.h"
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

namespace {

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// quillstar itself against an agent without the channel: get, put and cat
// of text go the way they always went, and what that way cannot carry is
// refused as before.
TEST_F(ChannelClientTest, FilesOfAnAgentWithoutTheChannelAreText) {
  testutil::TempDir cfg;
  {
    client::Store store(cfg.path() + "/quillstar");
    (void)pair(store, "old", withoutPort_);
  }
  const std::map<std::string, std::string> env = {{"HOME", dir_.path()},
                                                  {"XDG_CONFIG_HOME", cfg.path()}};
  auto q = [&](std::vector<std::string> args, const std::string& in = "") {
    args.insert(args.begin(), qstest::binPath("quillstar"));
    return qstest::runProgram(args, env, in);
  };
  auto r = q({"login"}, "1357\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string local = dir_.path() + "/local.txt", remote = dir_.path() + "/remote.txt";
  std::string text = "h\xc3\xa9llo\n";
  for (int i = 0; i < 1000; ++i) text += "line " + std::to_string(i) + "\n";
  writeFile(local, text);
  r = q({"put", local, remote});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(qstest::readAll(remote), text);
  r = q({"get", remote, dir_.path() + "/back.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(qstest::readAll(dir_.path() + "/back.txt"), text);
  EXPECT_EQ(q({"cat", remote}).out, text);

  writeFile(dir_.path() + "/bin.dat", std::string("ok\xff\xfe", 4));
  r = q({"put", dir_.path() + "/bin.dat", dir_.path() + "/bin-remote"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quillstar: " + dir_.path() +
                       "/bin.dat is not UTF-8 text: the agent stores text files only\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/bin-remote"));
  writeFile(dir_.path() + "/big.txt", std::string(10485761, 'a'));
  r = q({"put", dir_.path() + "/big.txt", dir_.path() + "/big-remote"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("at most 10485760 bytes"), std::string::npos) << r.err;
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
