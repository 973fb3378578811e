// Login under attack, against the real quillstar-server: parallel PIN
// guesses, failed AUTH floods before login, tokens and their revocation,
// and the run script's PIN.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "testclient.h"

namespace {

using namespace qstest;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string authFrame(const std::string& payload, const std::string& reqID = "a") {
  return R"({"type":"AUTH","device_id":"","req_id":")" + reqID + R"(","payload":)" + payload + "}";
}

// The PIN hash is made by quillstar-pin at its own bcrypt cost, so each
// check takes long enough (about 0.2 s) for parallel attempts to overlap.
class AuthHardening : public AgentFixture {
 protected:
  std::vector<std::unique_ptr<WSClient>> connectMany(int n) {
    std::vector<std::unique_ptr<WSClient>> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(std::make_unique<WSClient>());
      EXPECT_TRUE(out.back()->Connect(agent_->port())) << i;
    }
    return out;
  }
  std::string auditText() { return stateFile("audit.log"); }
  std::string lockoutText() { return stateFile("lockout.json"); }
  std::string code(const std::optional<std::string>& reply) {
    if (!reply) return "<none>";
    return jsonString(*reply, "type") == "OK" ? "OK" : jsonPayloadMember(*reply, "code");
  }

};

// Twenty wrong PINs sent at the same moment used to be verified and counted
// all twenty: the lock check, the bcrypt check and the count were apart.
TEST_F(AuthHardening, ConcurrentWrongPINsAreCountedExactly) {
  constexpr int kConns = 20;
  auto conns = connectMany(kConns);
  for (auto& c : conns) ASSERT_TRUE(c->Send(authFrame(R"({"pin":"0000"})")));
  std::map<std::string, int> codes;
  for (auto& c : conns) ++codes[code(c->Recv(60s))];
  EXPECT_EQ(codes["ERR_INVALID_AUTH"], 5);
  EXPECT_EQ(codes["ERR_LOCKED"], kConns - 5);
  EXPECT_EQ(codes.size(), 2u) << "other replies: " << codes.size();

  std::string state = lockoutText();
  EXPECT_TRUE(state.starts_with(R"({"dev-1":{"failures":5,"locked_at":")")) << state;
  EXPECT_EQ(state.find("0001-01-01"), std::string::npos) << state;
  std::string log = auditText();
  EXPECT_EQ(count(log, R"("result":"invalid_pin")"), 5u);
  EXPECT_EQ(count(log, R"("result":"locked")"), std::size_t(kConns - 5));
}

// The right PIN racing with wrong ones logged in after the lock was set and
// wiped it.
TEST_F(AuthHardening, RightPINRacingWithWrongOnesNeverClearsTheLock) {
  constexpr int kConns = 40, kRight = 2;
  auto conns = connectMany(kConns);
  for (int i = 0; i < kConns; ++i)
    ASSERT_TRUE(conns[i]->Send(authFrame(i == kRight ? R"({"pin":"2468"})" : R"({"pin":"0000"})")));
  std::map<std::string, int> codes;
  for (auto& c : conns) ++codes[code(c->Recv(60s))];
  // However the attempts were ordered, the last word belongs to five wrong
  // ones: either the right PIN came before the lock and cleared only the
  // failures before it, or it was refused as locked.
  const int ok = codes["OK"];
  EXPECT_LE(ok, 1);
  EXPECT_GE(codes["ERR_INVALID_AUTH"], 5);
  EXPECT_LE(codes["ERR_INVALID_AUTH"], ok ? 9 : 5);
  EXPECT_EQ(codes["ERR_INVALID_AUTH"] + codes["ERR_LOCKED"] + ok, kConns);

  std::string state = lockoutText();
  EXPECT_TRUE(state.starts_with(R"({"dev-1":{"failures":5,"locked_at":")")) << state;
  WSClient late;
  ASSERT_TRUE(late.Connect(agent_->port()));
  EXPECT_EQ(code(late.Request(authFrame(R"({"pin":"2468"})"), 30s)), "ERR_LOCKED");
}

// Forty AUTH frames with a 1 MiB req_id and a bad token grew the audit log
// by 40 MiB: the id was written whole and token failures were never bounded.
TEST_F(AuthHardening, HugeRequestIDsBeforeLoginCannotFillTheDisk) {
  {
    // A frame that large now ends the connection before it is read.
    WSClient big;
    ASSERT_TRUE(big.Connect(agent_->port()));
    big.Send(authFrame(R"({"token":"bad"})", std::string(1 << 20, 'r')));
    EXPECT_FALSE(big.Recv(10s));
    EXPECT_TRUE(big.closed());
    EXPECT_EQ(count(auditText(), "invalid_token"), 0u);
  }
  // The longest id that still fits in a frame before login is cut in the log.
  const std::string reqID(60 * 1024, 'r');
  const std::string frame = authFrame(R"({"token":"bad"})", reqID);
  WSClient c;
  ASSERT_TRUE(c.Connect(agent_->port()));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(code(c.Request(frame, 30s)), "ERR_INVALID_AUTH") << i;
  // The rest of the flood: the sixth is not answered and ends the connection,
  // so sending may fail part-way.
  for (int i = 5; i < 40; ++i)
    if (!c.Send(frame)) break;
  EXPECT_FALSE(c.Recv(30s));
  EXPECT_TRUE(c.closed());

  std::string log = auditText();
  EXPECT_LT(log.size(), 5 * 1024u);
  EXPECT_EQ(count(log, R"("result":"invalid_token")"), 5u);
  EXPECT_EQ(count(log, R"("req_id":")" + std::string(256, 'r') + "\xE2\x80\xA6(truncated)\""), 5u);
  // Token failures never count against the device's PIN lockout.
  EXPECT_EQ(lockoutText().find("dev-1"), std::string::npos) << lockoutText();
}

TEST_F(AuthHardening, SixthFailedAuthOfAnyKindEndsAConnectionBeforeLogin) {
  WSClient c;
  ASSERT_TRUE(c.Connect(agent_->port()));
  struct Failure {
    std::string name, payload, deviceID, code;
  };
  const Failure failures[] = {
      {"bad token", R"({"token":"bad"})", "", "ERR_INVALID_AUTH"},
      {"other device", R"({"pin":"2468"})", "dev-2", "ERR_INVALID_AUTH"},
      {"wrong PIN", R"({"pin":"0000"})", "", "ERR_INVALID_AUTH"},
      {"payload not an object", R"("x")", "", "ERR_INVALID_AUTH"},
      {"bad token again", R"({"token":"bad"})", "", "ERR_INVALID_AUTH"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(code(c.Request(R"({"type":"AUTH","device_id":")" + f.deviceID +
                                 R"(","req_id":"a","payload":)" + f.payload + "}",
                             30s)),
              f.code);
  }
  // PINGs are not AUTH failures and the connection is still open.
  EXPECT_EQ(jsonString(c.Request(R"({"type":"PING","req_id":"p"})").value_or(""), "type"), "PONG");
  // The sixth is not looked at, even with the right PIN.
  EXPECT_FALSE(c.Request(authFrame(R"({"pin":"2468"})"), 30s));
  EXPECT_TRUE(c.closed());
  std::string log = auditText();
  EXPECT_EQ(count(log, R"("type":"auth_success")"), 0u);
  // Only the two PIN checks counted toward the device's lockout.
  EXPECT_TRUE(lockoutText().starts_with(R"({"dev-1":{"failures":2,)")) << lockoutText();

  // The bound is per connection, and a logged-in connection is not cut by
  // failed AUTHs: it keeps its login.
  WSClient d;
  ASSERT_TRUE(d.Connect(agent_->port()));
  ASSERT_TRUE(d.LoginPIN("2468"));
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(code(d.Request(authFrame(R"({"token":"bad"})"), 30s)), "ERR_INVALID_AUTH") << i;
  EXPECT_EQ(jsonString(d.Request(R"({"type":"LIST_DIR","req_id":"l","payload":{"path":")" + env_.home +
                                 R"("}})").value_or(""),
                       "type"),
            "OK");
}

// Tokens against the real agent. The PIN hash has the lowest bcrypt cost,
// so that PIN logins follow each other within one second.
class Tokens : public AgentFixture {
 protected:
  void prepare(std::map<std::string, std::string>& env) override {
    const std::string path = env_.home + "/fast-pin.hash";
    std::ofstream(path) << bcryptHash(pin_, 4);
    env["QUILLSTAR_PIN_HASH_FILE"] = path;
  }
  // The reply to a token login on a new connection: "OK" or the error code.
  std::string tokenLogin(const std::string& token) {
    WSClient c;
    if (!c.Connect(agent_->port())) return "<no connection>";
    auto reply = c.Request(authFrame(R"({"token":")" + token + R"("})"), 30s);
    if (!reply) return "<none>";
    return jsonString(*reply, "type") == "OK" ? "OK" : jsonPayloadMember(*reply, "code");
  }
  std::string logout(WSClient& c) {
    return jsonPayloadMember(c.Request(R"({"type":"LOGOUT","req_id":"o"})", 30s).value_or(""),
                             "status");
  }
};

// The "iat" claim of a token, read with a plain text search.
std::string issuedAt(const std::string& token) {
  const std::size_t dot1 = token.find('.'), dot2 = token.rfind('.');
  std::string claims(token.size(), '\0');
  std::size_t len = 0;
  if (dot1 == dot2 ||
      sodium_base642bin(reinterpret_cast<unsigned char*>(claims.data()), claims.size(),
                        token.data() + dot1 + 1, dot2 - dot1 - 1, nullptr, &len, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
    return {};
  claims.resize(len);
  const std::size_t at = claims.find(R"("iat":)");
  return at == std::string::npos ? std::string()
                                 : claims.substr(at, claims.find_first_of(",}", at) - at);
}

// Two PIN logins in one second received the same token, and one client's
// LOGOUT logged the other out; a login right after a LOGOUT was handed the
// revoked token.
TEST_F(Tokens, LoginsOfOneSecondGetTokensThatAreRevokedApart) {
  std::unique_ptr<WSClient> first, second;
  std::string a, b;
  // Pairs until one falls within one second (almost always the first).
  for (int pair = 0; pair < 5; ++pair) {
    first = connect();
    second = connect();
    a = first->LoginPIN(pin_).value_or("");
    b = second->LoginPIN(pin_).value_or("");
    ASSERT_FALSE(a.empty() || b.empty());
    ASSERT_NE(a, b) << "pair " << pair;
    if (issuedAt(a) == issuedAt(b)) break;
  }
  EXPECT_EQ(logout(*first), "logged_out");
  EXPECT_EQ(tokenLogin(a), "ERR_INVALID_AUTH");
  EXPECT_EQ(tokenLogin(b), "OK");
  // A PIN login right after the LOGOUT, on the same connection.
  const std::string c = first->LoginPIN(pin_).value_or("");
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(tokenLogin(c), "OK");
  EXPECT_EQ(
      jsonString(first->Request(R"({"type":"PTY_LIST","req_id":"l"})", 30s).value_or(""), "type"),
      "PTY_LIST");
}

// LOGOUT revoked the token in memory only: after a restart it logged in
// again until it expired.
TEST_F(Tokens, RevokedTokenStaysRevokedAcrossARestart) {
  auto c = connect();
  const std::string revoked = c->LoginPIN(pin_).value_or("");
  const std::string kept = connect()->LoginPIN(pin_).value_or("");
  ASSERT_FALSE(revoked.empty() || kept.empty());
  EXPECT_EQ(logout(*c), "logged_out");
  restart();
  EXPECT_EQ(tokenLogin(revoked), "ERR_INVALID_AUTH");
  EXPECT_EQ(tokenLogin(kept), "OK");

  // The state file holds the token's id, never the token, for the owner only.
  const std::string path = env_.home + "/.quillstar/revoked-tokens.json";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string file = readAll(path);
  EXPECT_TRUE(file.starts_with(R"({"jti:)")) << file;
  EXPECT_EQ(file.find(revoked.substr(revoked.rfind('.') + 1)), std::string::npos) << file;
}

// A revocation that cannot be stored holds until the agent ends, and says so
// in the agent's log.
TEST_F(Tokens, RevocationThatCannotBeStoredStillHolds) {
  // The file's name is taken by a directory: no write can replace it.
  std::filesystem::create_directories(env_.home + "/.quillstar/revoked-tokens.json");
  auto c = connect();
  const std::string token = c->LoginPIN(pin_).value_or("");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(logout(*c), "logged_out");
  EXPECT_EQ(tokenLogin(token), "ERR_INVALID_AUTH");
  EXPECT_NE(agent_->stderrText().find("WARNING: failed to store token revocation: "),
            std::string::npos)
      << agent_->stderrText();
}

// The run script's generated PIN was the first six digits of a 32-bit
// number: never starting with 0, and about 79% starting with 1 to 4.
TEST(RunAgentScript, GeneratedPINsAreUniformOverSixDigits) {
  constexpr int kPins = 5000;
  auto r = runProgram({"/bin/bash", std::string(QS_SOURCE_DIR) + "/scripts/run-agent.sh", "--new-pins",
                       std::to_string(kPins)},
                      {});
  ASSERT_EQ(r.status, 0) << r.err;
  std::array<int, 10> firstDigit{};
  std::set<std::string> distinct;
  int lines = 0;
  std::istringstream in(r.out);
  for (std::string pin; std::getline(in, pin); ++lines) {
    ASSERT_EQ(pin.size(), 6u) << pin;
    ASSERT_EQ(pin.find_first_not_of("0123456789"), std::string::npos) << pin;
    ++firstDigit[std::size_t(pin[0] - '0')];
    distinct.insert(pin);
  }
  ASSERT_EQ(lines, kPins);
  // Each first digit is expected 500 times (standard deviation about 21);
  // the bounds are more than six deviations away.
  for (int d = 0; d < 10; ++d) {
    EXPECT_GT(firstDigit[std::size_t(d)], 360) << d;
    EXPECT_LT(firstDigit[std::size_t(d)], 640) << d;
  }
  EXPECT_GT(distinct.size(), std::size_t(kPins * 95 / 100));  // about 12 repeats are expected
}

}  // namespace
