// The real quillstar-server binary on a loopback port with a temporary HOME,
// driven as a client would drive it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fixtures.h"
#include "jsoncodec/reader.h"
#include "qr/testing/qr_to_pgm.h"
#include "testclient.h"

namespace {

using namespace qstest;

class AgentTest : public AgentFixture {
 protected:
  std::string auth(WSClient& c, const std::string& payload, const std::string& deviceID = "") {
    auto r = c.Request(R"({"type":"AUTH","device_id":")" + deviceID + R"(","req_id":"a","payload":)" +
                       payload + "}", 10s);
    return r.value_or("<none>");
  }
};

TEST_F(AgentTest, HealthAnyMethodAndExactPaths) {
  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto r = httpRequest(agent_->port(), method, "/healthz");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->contentType, "application/json");
    EXPECT_EQ(r->body, R"({"status":"ok"})");
  }
  for (const char* path : {"/healthz/", "/ws/", "/", "/other"}) {
    auto r = httpRequest(agent_->port(), "GET", path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
  }
}

TEST_F(AgentTest, PingPongBytesAndLoginGate) {
  auto c = connect();
  EXPECT_EQ(c->Request(R"({"type":"PING","req_id":"7"})").value_or(""),
            R"({"type":"PONG","device_id":"dev-1","req_id":"7"})");
  EXPECT_EQ(c->Request(R"({"type":"PING"})").value_or(""), R"({"type":"PONG","device_id":"dev-1"})");
  // Invalid frames are dropped silently; the connection goes on.
  EXPECT_TRUE(c->Send("not json"));
  EXPECT_TRUE(c->Send(R"({"type":5})"));
  EXPECT_EQ(c->Request(R"({"type":"PING","req_id":"8"})").value_or(""),
            R"({"type":"PONG","device_id":"dev-1","req_id":"8"})");
  const std::string unauth =
      R"({"type":"ERROR","device_id":"","req_id":"x","payload":{"code":"ERR_UNAUTHORIZED","message":"not authenticated"}})";
  EXPECT_EQ(c->Request(R"({"type":"EXEC","req_id":"x","payload":{"command":"ls"}})").value_or(""), unauth);
  EXPECT_EQ(c->Request(R"({"type":"ping","req_id":"x"})").value_or(""), unauth);
  ASSERT_TRUE(c->LoginPIN(" 2468 "));
  EXPECT_EQ(c->Request(R"({"type":"ping","req_id":"u"})").value_or(""),
            R"({"type":"ERROR","device_id":"","req_id":"u","payload":{"code":"ERR_UNKNOWN_MESSAGE","message":"unknown message type"}})");
  EXPECT_EQ(c->Request(R"({"type":"READ_FILE","req_id":"b"})").value_or(""),
            R"({"type":"ERROR","device_id":"","req_id":"b","payload":{"code":"ERR_BAD_PAYLOAD","message":"invalid payload"}})");
}

TEST_F(AgentTest, PinAndTokenLoginAndRevocationAcrossConnections) {
  auto a = connect();
  const std::string invalid =
      R"({"type":"ERROR","device_id":"","req_id":"a","payload":{"code":"ERR_INVALID_AUTH","message":"authentication failed"}})";
  EXPECT_EQ(auth(*a, R"({"pin":"2468"})", "other-device"), invalid);
  EXPECT_EQ(auth(*a, R"({"token":"garbage"})"), invalid);
  auto token = a->LoginPIN("2468", "dev-1");
  ASSERT_TRUE(token);

  auto b = connect();
  EXPECT_EQ(auth(*b, R"({"token":" )" + *token + R"( "})"),
            R"({"type":"OK","device_id":"","req_id":"a","payload":{"status":"ok"}})");
  // A valid token with a wrong PIN logs in by token.
  auto c = connect();
  EXPECT_EQ(auth(*c, R"({"token":")" + *token + R"(","pin":"0000"})"),
            R"({"type":"OK","device_id":"","req_id":"a","payload":{"status":"ok"}})");

  EXPECT_EQ(a->Request(R"({"type":"LOGOUT","req_id":"l"})").value_or(""),
            R"({"type":"OK","device_id":"","req_id":"l","payload":{"status":"logged_out"}})");
  // After LOGOUT the connection stays open but unauthenticated.
  EXPECT_EQ(jsonPayloadMember(a->Request(R"({"type":"LIST_DIR","req_id":"d","payload":{}})").value_or(""), "code"),
            "ERR_UNAUTHORIZED");
  // The revoked token is refused on every connection; others already in stay in.
  auto d = connect();
  EXPECT_EQ(auth(*d, R"({"token":")" + *token + R"("})"), invalid);
  EXPECT_EQ(b->Request(R"({"type":"PING","req_id":"p"})").value_or(""),
            R"({"type":"PONG","device_id":"dev-1","req_id":"p"})");
  EXPECT_EQ(jsonString(b->Request(R"({"type":"LIST_DIR","req_id":"d","payload":{"path":")" +
                                  env_.home + R"("}})").value_or(""), "type"),
            "OK");
  // Revocations are stored: after a restart the token is still refused.
  restart();
  auto e = connect();
  EXPECT_EQ(auth(*e, R"({"token":")" + *token + R"("})"), invalid);

  std::string log = readAll(env_.home + "/.quillstar/audit.log");
  for (const char* want : {R"("type":"auth_failed","device_id":"dev-1","req_id":"a","result":"wrong_device")",
                           R"("type":"auth_failed","device_id":"dev-1","req_id":"a","result":"invalid_token")",
                           R"("type":"auth_success","device_id":"dev-1","req_id":"login","result":"pin")",
                           R"("type":"auth_success","device_id":"dev-1","req_id":"a","result":"token")",
                           R"("type":"token_revoked","device_id":"dev-1","req_id":"l","result":"ok")",
                           R"("type":"logout","device_id":"dev-1","req_id":"l","result":"ok")"})
    EXPECT_NE(log.find(want), std::string::npos) << want;
  struct stat st;
  ASSERT_EQ(::stat((env_.home + "/.quillstar/audit.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AgentTest, LockoutSurvivesRestart) {
  auto c = connect();
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(jsonPayloadMember(auth(*c, R"({"pin":"0000"})"), "code"), "ERR_INVALID_AUTH") << i;
  // Locked: even the right PIN is refused. On a new connection: this one has
  // used up the failed AUTHs a connection gets before it logs in.
  auto locked = connect();
  EXPECT_EQ(jsonPayloadMember(auth(*locked, R"({"pin":"2468"})"), "code"), "ERR_LOCKED");
  std::string state = readAll(env_.home + "/.quillstar/lockout.json");
  EXPECT_NE(state.find(R"({"dev-1":{"failures":5,"locked_at":")"), std::string::npos) << state;
  EXPECT_EQ(state.find("0001-01-01"), std::string::npos);
  restart();
  auto d = connect();
  EXPECT_EQ(jsonPayloadMember(auth(*d, R"({"pin":"2468"})"), "code"), "ERR_LOCKED");
  // Token logins bypass the lockout... but there is no token yet: the audit
  // log records the lockout.
  EXPECT_NE(readAll(env_.home + "/.quillstar/audit.log").find(R"("result":"locked")"),
            std::string::npos);
}

TEST_F(AgentTest, EncryptedSession) {
  std::string keyFile = readAll(env_.home + "/.quillstar/keypair.json");
  ASSERT_FALSE(keyFile.empty());
  auto agentKeys = crypto::LoadOrCreateKeyPair(env_.home + "/.quillstar/keypair.json");
  ASSERT_TRUE(agentKeys);
  std::string clientHome = makeTempDir("qs-client");
  auto clientKeys = crypto::LoadOrCreateKeyPair(clientHome + "/k.json");
  ASSERT_TRUE(clientKeys);

  auto c = connect();
  c->EnableE2E(*clientKeys, agentKeys->PublicKey);
  ASSERT_TRUE(c->SendEncrypted(R"({"type":"PING","req_id":"e1"})"));
  EXPECT_EQ(c->RecvDecrypted().value_or(""), R"({"type":"PONG","device_id":"dev-1","req_id":"e1"})");
  // Later frames may leave out client_pub.
  ASSERT_TRUE(c->SendEncrypted(R"({"type":"AUTH","req_id":"e2","payload":{"pin":"2468"}})", false));
  auto reply = c->RecvDecrypted(10s);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(jsonPayloadMember(*reply, "token").empty());
  // A sealed message of several MiB (read in pieces) opens like a short one.
  const std::string id(3 * 1024 * 1024, 'z');
  ASSERT_TRUE(c->SendEncrypted(R"({"type":"PING","req_id":")" + id + R"("})", false));
  EXPECT_EQ(c->RecvDecrypted(20s).value_or("<none>"),
            R"({"type":"PONG","device_id":"dev-1","req_id":")" + id + R"("})");
  // A plaintext frame after the switch ends the connection without a reply.
  ASSERT_TRUE(c->Send(R"({"type":"PING","req_id":"p"})"));
  EXPECT_FALSE(c->Recv(5s));
  EXPECT_TRUE(c->closed());

  // A different key on an encrypted connection ends it too.
  auto other = crypto::LoadOrCreateKeyPair(clientHome + "/k2.json");
  auto d = connect();
  d->EnableE2E(*clientKeys, agentKeys->PublicKey);
  ASSERT_TRUE(d->SendEncrypted(R"({"type":"PING","req_id":"1"})"));
  ASSERT_TRUE(d->RecvDecrypted());
  d->EnableE2E(*other, agentKeys->PublicKey);
  ASSERT_TRUE(d->SendEncrypted(R"({"type":"PING","req_id":"2"})"));
  EXPECT_FALSE(d->Recv(5s));
  EXPECT_TRUE(d->closed());

  // Garbage in an encrypted frame ends the connection.
  auto e = connect();
  ASSERT_TRUE(e->Send(R"({"encrypted":true,"client_pub":")" + crypto::PublicKeyHex(clientKeys->PublicKey) +
                      R"(","data":"AAAA"})"));
  EXPECT_FALSE(e->Recv(5s));
  EXPECT_TRUE(e->closed());
  std::filesystem::remove_all(clientHome);
}

// After login; before it the bound is far smaller (see server_limits_test).
TEST_F(AgentTest, MessageOverSixteenMiBEndsTheConnection) {
  auto c = connect();
  ASSERT_TRUE(c->LoginPIN(env_.pin));
  std::string big = R"({"type":"PING","req_id":")" + std::string(16 * 1024 * 1024, 'x') + R"("})";
  ASSERT_GT(big.size(), 16u * 1024 * 1024);
  c->Send(big);
  EXPECT_FALSE(c->Recv(10s));
  EXPECT_TRUE(c->closed());
  // Just under the limit is read and answered.
  auto d = connect();
  ASSERT_TRUE(d->LoginPIN(env_.pin));
  std::string fits = R"({"type":"PING","req_id":")" + std::string(16 * 1024 * 1024 - 40, 'y') + R"("})";
  ASSERT_LE(fits.size(), 16u * 1024 * 1024);
  auto reply = d->Request(fits, 20s);
  ASSERT_TRUE(reply);
  const std::string pingHead = R"({"type":"PING","req_id":")";
  const std::string pongHead = R"({"type":"PONG","device_id":"dev-1","req_id":")";
  EXPECT_EQ(reply->size(), fits.size() - pingHead.size() + pongHead.size());
  EXPECT_EQ(reply->substr(0, pongHead.size() + 3), pongHead + "yyy");
}

// A message of several MiB reaches the connection's thread in pieces; one
// that is not JSON is dropped like a short one, and the session goes on.
TEST_F(AgentTest, LongMessageThatIsNotJSONIsDropped) {
  auto c = connect();
  ASSERT_TRUE(c->LoginPIN(env_.pin));
  ASSERT_TRUE(c->Send(R"({"type":"PING","req_id":")" + std::string(3 * 1024 * 1024, 'x')));
  EXPECT_EQ(c->Request(R"({"type":"PING","req_id":"after"})", 20s).value_or("<none>"),
            R"({"type":"PONG","device_id":"dev-1","req_id":"after"})");
}

TEST_F(AgentTest, LimiterEndsAFloodingConnection) {
  auto c = connect();
  // A burst of 240 frames is within the bucket: every one is answered.
  for (int i = 0; i < 240; ++i) ASSERT_TRUE(c->Send(R"({"type":"NOPE"})"));
  int replies = 0;
  while (replies < 240 && c->Recv(10s)) ++replies;
  EXPECT_EQ(replies, 240);
  EXPECT_FALSE(c->closed());
  // A flood beyond it ends the connection. The bucket refills at 120 a
  // second while the agent works through the flood, so the flood is large
  // enough to outrun a slow (loaded) agent.
  constexpr int kFlood = 2000;
  for (int i = 0; i < kFlood; ++i)
    if (!c->Send(R"({"type":"NOPE"})")) break;
  int more = 0;
  while (c->Recv(3s)) ++more;
  EXPECT_TRUE(c->closed());
  EXPECT_LT(more, kFlood);
}

TEST_F(AgentTest, OriginRule) {
  agent_->Stop();
  auto env = env_.env();
  env["QUILLSTAR_ALLOWED_ORIGIN"] = "https://app.example";
  Agent strict(env_.home, env);
  ASSERT_TRUE(strict.Start()) << strict.stderrText();
  for (std::optional<std::string> origin : {std::optional<std::string>{}, std::optional<std::string>{"https://APP.example"}}) {
    WSClient c;
    int status = 0;
    EXPECT_FALSE(c.Connect(strict.port(), origin, &status));
    EXPECT_EQ(status, 403);
  }
  WSClient ok;
  EXPECT_TRUE(ok.Connect(strict.port(), std::string("https://app.example")));
}

struct StartCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::vector<std::string> args;
  int status;
  const char* stderrHas;
};

TEST(AgentStartup, FatalLinesAndUsage) {
  std::string home = makeTempDir("qs-start");
  std::filesystem::create_directories(home + "/bad/.quillstar");
  std::ofstream(home + "/bad/.quillstar/keypair.json")
      << R"({"public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==","private_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})";
  std::vector<StartCase> cases = {
      {"unknown option", {{"HOME", home}}, {"--bogus"}, 2, "print QR pairing payload and exit"},
      {"no secret", {{"HOME", home}, {"QUILLSTAR_DEVICE_ID", "d"}}, {}, 1, "auth init: jwt secret must not be empty"},
      {"no device", {{"HOME", home}, {"QUILLSTAR_JWT_SECRET", "s"}}, {}, 1, "auth init: device id must not be empty"},
      {"31-byte public key", {{"HOME", home + "/bad"}}, {}, 1, "crypto keypair: invalid keypair"},
      {"port not a number", {{"HOME", home}, {"QUILLSTAR_JWT_SECRET", "s"}, {"QUILLSTAR_DEVICE_ID", "d"}, {"QUILLSTAR_PORT", "http"}}, {}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{binPath("quillstar-server")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = runProgram(argv, c.env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
  // A missing PIN hash is only a warning, with a date-stamped line.
  Agent a(home, {{"QUILLSTAR_JWT_SECRET", "s"}, {"QUILLSTAR_DEVICE_ID", "d"}});
  ASSERT_TRUE(a.Start());
  std::string err = a.stderrText();
  EXPECT_NE(err.find("WARNING: no PIN hash file found; run PIN setup before password login"), std::string::npos);
  EXPECT_NE(err.find("desktop server listening on :" + std::to_string(a.port())), std::string::npos);
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(err[0]))) << err;
  EXPECT_EQ(err[4], '/');
  a.Stop();
  std::filesystem::remove_all(home);
}

// True when a TCP connection to address:port is accepted.
bool accepts(const std::string& address, unsigned short port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return false;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return ok;
}

// With QUILLSTAR_LISTEN_ADDRESS the agent answers on that address only:
// 127.0.0.2 and ::1 reach this machine as well, and reach an agent that
// listens on every interface.
TEST(AgentStartup, ListenAddressKeepsOtherAddressesOut) {
  std::string home = makeTempDir("qs-listen");
  std::map<std::string, std::string> env{{"QUILLSTAR_JWT_SECRET", "s"},
                                         {"QUILLSTAR_DEVICE_ID", "d"}};
  // A value that is not an address stops start-up, naming the variable.
  for (const char* bad : {"localhost", "127.0.0.1:8765", "::1]"}) {
    SCOPED_TRACE(bad);
    auto withBad = env;
    withBad["HOME"] = home;
    withBad["QUILLSTAR_LISTEN_ADDRESS"] = bad;
    auto r = runProgram({binPath("quillstar-server")}, withBad);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("QUILLSTAR_LISTEN_ADDRESS"), std::string::npos) << r.err;
  }
  Agent everywhere(home, env);
  ASSERT_TRUE(everywhere.Start()) << everywhere.stderrText();
  bool otherLoopback = accepts("127.0.0.2", everywhere.port());
  everywhere.Stop();
  if (!otherLoopback) GTEST_SKIP() << "127.0.0.2 does not reach this machine";

  env["QUILLSTAR_LISTEN_ADDRESS"] = " 127.0.0.1 ";
  Agent one(home, env);
  ASSERT_TRUE(one.Start()) << one.stderrText();  // /healthz answered on 127.0.0.1
  EXPECT_FALSE(accepts("127.0.0.2", one.port()));
  EXPECT_FALSE(accepts("::1", one.port()));
  EXPECT_NE(
      one.stderrText().find("desktop server listening on 127.0.0.1:" + std::to_string(one.port())),
      std::string::npos)
      << one.stderrText();
  one.Stop();
  std::filesystem::remove_all(home);
}

}  // namespace

namespace {

// --print-qr needs no JWT secret, creates the key pair, and prints a QR code
// whose decoded text is exactly the pairing payload.
TEST(AgentPairing, PrintQRDecodesToThePayload) {
  std::string home = makeTempDir("qs-qr");
  auto r = runProgram({binPath("quillstar-server"), "--print-qr"},
                      {{"HOME", home},
                       {"QUILLSTAR_DEVICE_ID", "dev-qr"},
                       {"QUILLSTAR_RELAY_CLIENT_TOKEN", "tok&1"},
                       {"QUILLSTAR_PORT", "9123"}});
  if (r.status == 1 && r.err.find("no non-loopback local IPv4 address found") != std::string::npos)
    GTEST_SKIP() << "this machine has no usable local IPv4 address";
  ASSERT_EQ(r.status, 0) << r.err;
  auto keys = crypto::LoadOrCreateKeyPair(home + "/.quillstar/keypair.json");
  ASSERT_TRUE(keys);
  auto dec = qrtesting::DecodeWithZbar(r.out, home);
  ASSERT_TRUE(dec) << dec.error();
  std::string decoded = *dec;
  std::string prefix = R"({"device_id":"dev-qr","relay_url":"wss://)";
  EXPECT_EQ(decoded.substr(0, prefix.size()), prefix) << decoded;
  std::string middle = R"(","port":"9123","relay_client_token":"tok\u00261","public_key":")" +
                       crypto::PublicKeyHex(keys->PublicKey) + R"(","pairing_expires_at":)";
  auto pos = decoded.find(middle);
  ASSERT_NE(pos, std::string::npos) << decoded;
  EXPECT_NE(decoded.find(R"(","local_ip":")"), std::string::npos);
  long long expires = std::stoll(decoded.substr(pos + middle.size()));
  long long now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(double(expires), double(now + 600), 30.0);
  EXPECT_EQ(decoded.back(), '}') << decoded;

  // Without a relay client token nothing reaches standard output.
  auto bad = runProgram({binPath("quillstar-server"), "-print-qr"},
                        {{"HOME", home}, {"QUILLSTAR_DEVICE_ID", "dev-qr"}});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.out.empty());
  EXPECT_NE(bad.err.find("invalid pairing payload"), std::string::npos) << bad.err;
  std::filesystem::remove_all(home);
}

}  // namespace

namespace {

// --print-pairing is what a user types over ssh, where config.env's settings
// are not exported: a refusal names each missing setting after the fixed
// text, and an agent that listens on one address names it for the client.
TEST(AgentPairing, PrintPairingNamesWhatIsMissingAndTheListenAddress) {
  std::string home = makeTempDir("qs-pairing");
  struct Case {
    std::string_view name;
    std::map<std::string, std::string> env;
    std::vector<std::string_view> named, unnamed;
  };
  for (const Case& c :
       {Case{"nothing set", {}, {"QUILLSTAR_DEVICE_ID", "QUILLSTAR_RELAY_CLIENT_TOKEN"}, {}},
        Case{"no token",
             {{"QUILLSTAR_DEVICE_ID", "dev"}},
             {"QUILLSTAR_RELAY_CLIENT_TOKEN"},
             {"QUILLSTAR_DEVICE_ID"}}}) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    env["HOME"] = home;
    auto r = runProgram({binPath("quillstar-server"), "--print-pairing"}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find("invalid pairing payload: no "), std::string::npos) << r.err;
    for (auto v : c.named) EXPECT_NE(r.err.find(v), std::string::npos) << r.err;
    for (auto v : c.unnamed) EXPECT_EQ(r.err.find(v), std::string::npos) << r.err;
  }

  std::map<std::string, std::string> env{{"HOME", home},
                                         {"QUILLSTAR_DEVICE_ID", "dev"},
                                         {"QUILLSTAR_RELAY_CLIENT_TOKEN", "tok"},
                                         {"QUILLSTAR_PORT", "9124"}};
  struct Listen {
    std::string address, url;
  };
  for (const Listen& l :
       {Listen{"", ""}, Listen{"0.0.0.0", ""}, Listen{"127.0.0.1", "ws://127.0.0.1:9124/ws"},
        Listen{"::1", "ws://[::1]:9124/ws"}}) {
    SCOPED_TRACE(l.address);
    env["QUILLSTAR_LISTEN_ADDRESS"] = l.address;
    auto r = runProgram({binPath("quillstar-server"), "--print-pairing"}, env);
    if (r.status == 1 &&
        r.err.find("no non-loopback local IPv4 address found") != std::string::npos)
      GTEST_SKIP() << "this machine has no usable local IPv4 address";
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = jsoncodec::Parse(r.out);
    ASSERT_TRUE(doc && doc->is_object()) << r.out;
    const auto* url = doc->as_object().if_contains("url");
    if (l.url.empty()) {
      EXPECT_EQ(url, nullptr) << r.out;
    } else {
      ASSERT_NE(url, nullptr) << r.out;
      EXPECT_EQ(url->as_string(), l.url);
    }
  }
  std::filesystem::remove_all(home);
}

}  // namespace
