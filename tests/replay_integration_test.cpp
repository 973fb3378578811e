// Sealed frames recorded on the way and played back to the real agent: by a
// party without any key on a new connection, twice on one connection, or
// the agent's own replies sent back to it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fixtures.h"
#include "testclient.h"

namespace {

using namespace qstest;
namespace json = boost::json;

class ReplayTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    if (HasFatalFailure()) return;
    agentPub_ = agentPublicKey();
    auto clientKeys = crypto::LoadOrCreateKeyPair(env_.home + "/client-key.json");
    ASSERT_TRUE(clientKeys);
    client_ = *clientKeys;
  }
  std::unique_ptr<WSClient> connect() {
    auto c = AgentFixture::connect();
    c->EnableE2E(client_, agentPub_);
    return c;
  }
  // The frame as the client sends it: what a recording of the wire holds.
  std::string seal(const std::string& plaintext) const {
    auto data = crypto::EncryptToBase64(plaintext, agentPub_, client_.PrivateKey);
    EXPECT_TRUE(data);
    return json::serialize(json::object{{"encrypted", true},
                                        {"client_pub", crypto::PublicKeyHex(client_.PublicKey)},
                                        {"data", data.value_or("")}});
  }
  // The plaintext of a frame the agent sealed, "<closed>" when the
  // connection ended instead.
  std::string open(const std::optional<std::string>& frame) const {
    if (!frame) return "<closed>";
    auto v = json::parse(*frame);
    auto plain =
        crypto::DecryptBase64(std::string(v.at("data").as_string()), agentPub_, client_.PrivateKey);
    return plain.value_or("<not sealed for the client>");
  }
  std::string replyTo(WSClient& c, const std::string& frame) {
    EXPECT_TRUE(c.Send(frame));
    return open(c.Recv(10s));
  }
  static std::string code(const std::string& reply) { return jsonPayloadMember(reply, "code"); }

  crypto::Key agentPub_{};
  crypto::KeyPair client_{};
};

TEST_F(ReplayTest, RecordedLoginAndCommandDoNotRunAgain) {
  const std::string marker = env_.home + "/runs";
  auto a = connect();
  const std::string pinLogin = seal(R"({"type":"AUTH","req_id":"p","payload":{"pin":"2468"}})");
  const std::string token = jsonPayloadMember(replyTo(*a, pinLogin), "token");
  ASSERT_FALSE(token.empty());
  const std::string command = seal(shellExec("x", "echo run >> " + marker));
  ASSERT_EQ(jsonPayloadMember(replyTo(*a, command), "done"), "true");  // no output, one frame
  ASSERT_EQ(readAll(marker), "run\n");

  // A token login, recorded the same way.
  auto b = connect();
  const std::string tokenLogin =
      seal(R"({"type":"AUTH","req_id":"t","payload":{"token":")" + token + R"("}})");
  ASSERT_EQ(jsonString(replyTo(*b, tokenLogin), "type"), "OK");

  auto replayAll = [&] {
    for (const std::string* login : {&pinLogin, &tokenLogin}) {
      auto r = connect();
      const std::string reply = replyTo(*r, *login);
      EXPECT_EQ(code(reply), "ERR_INVALID_AUTH") << reply;
      EXPECT_EQ(jsonPayloadMember(reply, "message"), "authentication failed");
      // The replayer never logged in, and the command is a copy of a frame
      // the agent accepted (in this run, or already in this loop): refused
      // either way.
      const std::string refused = replyTo(*r, command);
      EXPECT_TRUE(refused == "<closed>" || code(refused) == "ERR_UNAUTHORIZED") << refused;
    }
  };
  replayAll();
  // The logins are remembered in the state directory across a restart.
  restart();
  replayAll();
  for (int i = 0; i < 4; ++i) replayAll();  // more refusals than the lockout's five failures

  // Give a command that slipped through time to show itself.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(readAll(marker), "run\n");
  const std::string log = readAll(env_.home + "/.quillstar/audit.log");
  EXPECT_NE(
      log.find(
          R"("type":"auth_failed","device_id":"dev-1","req_id":"p","result":"replayed_login")"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("req_id":"t","result":"replayed_login")"), std::string::npos);
  EXPECT_EQ(log.find("invalid_pin"), std::string::npos) << "a replay was checked as a PIN";
  struct stat st {};
  ASSERT_EQ(::stat((env_.home + "/.quillstar/login-nonces.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Twelve refused replays counted nothing toward the lockout: a fresh
  // login with the PIN goes through.
  auto fresh = connect();
  EXPECT_FALSE(
      jsonPayloadMember(
          replyTo(*fresh, seal(R"({"type":"AUTH","req_id":"f","payload":{"pin":"2468"}})")),
          "token")
          .empty());

  // A replay is known as one before anything else is looked at: with the
  // device locked out by wrong PINs it is still refused as a replay.
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(
        code(replyTo(*fresh, seal(R"({"type":"AUTH","req_id":"w","payload":{"pin":"0000"}})"))),
        "ERR_INVALID_AUTH");
  auto late = connect();
  EXPECT_EQ(code(replyTo(*late, pinLogin)), "ERR_INVALID_AUTH");
  EXPECT_EQ(code(replyTo(*late, seal(R"({"type":"AUTH","req_id":"l","payload":{"pin":"2468"}})"))),
            "ERR_LOCKED");
}

TEST_F(ReplayTest, SameSealedFrameTwiceEndsTheConnection) {
  auto c = connect();
  const std::string ping = seal(R"({"type":"PING","req_id":"1"})");
  EXPECT_EQ(replyTo(*c, ping), R"({"type":"PONG","device_id":"dev-1","req_id":"1"})");
  EXPECT_EQ(replyTo(*c, ping), "<closed>");
  EXPECT_TRUE(c->closed());

  // Once logged in as well, and also when the repeat comes much later.
  auto d = connect();
  ASSERT_FALSE(
      jsonPayloadMember(
          replyTo(*d, seal(R"({"type":"AUTH","req_id":"a","payload":{"pin":"2468"}})")), "token")
          .empty());
  const std::string list = seal(R"({"type":"PTY_LIST","req_id":"l"})");
  EXPECT_EQ(jsonString(replyTo(*d, list), "type"), "PTY_LIST");
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(jsonString(replyTo(*d, seal(R"({"type":"PING","req_id":"n"})")), "type"), "PONG");
  EXPECT_EQ(replyTo(*d, list), "<closed>");
}

// A client that keeps its key pair across connections: the relay withheld
// one of its sealed logins, later opened a connection with it, and played a
// command recorded from an earlier connection, which ran again.
TEST_F(ReplayTest, RecordedCommandDoesNotRunBehindAWithheldLogin) {
  const std::string marker = env_.home + "/runs";
  auto a = connect();
  const std::string token = jsonPayloadMember(
      replyTo(*a, seal(R"({"type":"AUTH","req_id":"p","payload":{"pin":"2468"}})")), "token");
  ASSERT_FALSE(token.empty());
  const std::string command = seal(shellExec("x", "echo run >> " + marker));
  ASSERT_EQ(jsonPayloadMember(replyTo(*a, command), "done"), "true");  // no output, one frame
  ASSERT_EQ(readAll(marker), "run\n");

  // The client's next login, which never reached the agent.
  const std::string withheld =
      seal(R"({"type":"AUTH","req_id":"w","payload":{"token":")" + token + R"("}})");
  auto r = connect();
  EXPECT_EQ(replyTo(*r, withheld),
            R"({"type":"OK","device_id":"","req_id":"w","payload":{"status":"ok"}})");
  EXPECT_EQ(replyTo(*r, command), "<closed>");
  EXPECT_TRUE(r->closed());
  // The copy ended its connection before it was dispatched.
  EXPECT_EQ(readAll(marker), "run\n");
  // The first connection is not disturbed.
  EXPECT_EQ(replyTo(*a, seal(R"({"type":"PING","req_id":"1"})")),
            R"({"type":"PONG","device_id":"dev-1","req_id":"1"})");
}

TEST_F(ReplayTest, AgentsOwnSealedReplyIsRefused) {
  // Sent back on the connection it came from: the key is pinned, so the
  // reply opens like a request would.
  auto c = connect();
  ASSERT_TRUE(c->Send(seal(R"({"type":"PING","req_id":"1"})")));
  auto pong = c->Recv(10s);
  ASSERT_EQ(open(pong), R"({"type":"PONG","device_id":"dev-1","req_id":"1"})");
  EXPECT_EQ(replyTo(*c, *pong), "<closed>");

  // The OK of a login, sent back with the client's key named on a new
  // connection, and on a connection to the restarted agent.
  auto d = connect();
  ASSERT_TRUE(d->Send(seal(R"({"type":"AUTH","req_id":"a","payload":{"pin":"2468"}})")));
  auto ok = d->Recv(10s);
  ASSERT_EQ(jsonString(open(ok), "type"), "OK");
  auto v = json::parse(*ok).as_object();
  v["client_pub"] = crypto::PublicKeyHex(client_.PublicKey);
  const std::string reflected = json::serialize(v);
  auto e = connect();
  EXPECT_EQ(replyTo(*e, reflected), "<closed>");
  restart();
  auto f = connect();
  EXPECT_EQ(replyTo(*f, reflected), "<closed>");
}

TEST_F(ReplayTest, EncryptedSessionWorksAsBefore) {
  auto a = connect();
  ASSERT_TRUE(a->SendEncrypted(R"({"type":"AUTH","req_id":"a","payload":{"pin":"2468"}})"));
  const std::string token = jsonPayloadMember(a->RecvDecrypted(10s).value_or(""), "token");
  ASSERT_FALSE(token.empty());
  ASSERT_TRUE(a->SendEncrypted(shellExec("x", "echo sealed"), false));
  EXPECT_EQ(
      a->RecvDecrypted(10s).value_or(""),
      R"({"type":"EXEC_OUTPUT","device_id":"","req_id":"x","payload":{"data":"sealed\n","is_tty":false,"done":false}})");
  EXPECT_EQ(jsonString(a->RecvDecrypted(10s).value_or(""), "type"), "EXEC_OUTPUT");

  // A terminal: many small sealed frames each way.
  ASSERT_TRUE(a->SendEncrypted(
      R"({"type":"PTY_CREATE","req_id":"c","payload":{"session_id":"t1","cols":80,"rows":24,"command":"/bin/sh"}})",
      false));
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(a->SendEncrypted(
        R"({"type":"PTY_INPUT","req_id":"i","payload":{"session_id":"t1","data":"echo o-$((40+)" +
            std::to_string(i) + R"())\n"}})",
        false));
  // The terminal's first output may come before the OK.
  std::string output;
  bool created = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((!created || output.find("o-44") == std::string::npos) &&
         std::chrono::steady_clock::now() < deadline) {
    auto f = a->RecvDecrypted(2s);
    if (!f) break;
    if (jsonString(*f, "type") == "OK") {
      created = true;
      EXPECT_EQ(*f, R"({"type":"OK","device_id":"","req_id":"c","payload":{"status":"ok"}})");
    } else {
      output += jsonPayloadMember(*f, "data");
    }
  }
  EXPECT_TRUE(created);
  EXPECT_NE(output.find("o-44"), std::string::npos) << output;

  // A token login on a second connection, with the same client key.
  auto b = connect();
  ASSERT_TRUE(
      b->SendEncrypted(R"({"type":"AUTH","req_id":"t","payload":{"token":")" + token + R"("}})"));
  EXPECT_EQ(b->RecvDecrypted(10s).value_or(""),
            R"({"type":"OK","device_id":"","req_id":"t","payload":{"status":"ok"}})");
  ASSERT_TRUE(b->SendEncrypted(R"({"type":"PING","req_id":"p"})", false));
  EXPECT_EQ(b->RecvDecrypted().value_or(""), R"({"type":"PONG","device_id":"dev-1","req_id":"p"})");
}

}  // namespace
