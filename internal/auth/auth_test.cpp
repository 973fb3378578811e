#include "auth/auth.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "base/fsutil.h"
#include "testutil/tempdir.h"

namespace {

using namespace std::chrono;
using jsoncodec::Time;

const std::string kSecret = "test-secret-0123456789";
const std::string kDevice = "dev-1";
const Time kT0 = Time(sys_days(2024y / 3 / 5) + 7h);

// Token building with libsodium directly, independent of the code under test.
std::string b64url(std::string_view raw) {
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.pop_back();
  return out;
}
std::string hs256(std::string_view key, std::string_view msg) {
  crypto_auth_hmacsha256_state st;
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  crypto_auth_hmacsha256_final(&st, mac);
  return std::string(reinterpret_cast<char*>(mac), sizeof mac);
}
std::string makeToken(std::string_view header, std::string_view claims, std::string_view secret = kSecret) {
  std::string signingInput = b64url(header) + "." + b64url(claims);
  return signingInput + "." + b64url(hs256(secret, signingInput));
}
const std::string kHS256 = R"({"alg":"HS256","typ":"JWT"})";
std::string claims(std::string_view body) { return "{" + std::string(body) + "}"; }
std::string s(std::int64_t v) { return std::to_string(v); }
const std::int64_t t0 = duration_cast<seconds>(kT0.time_since_epoch()).count();

std::string unb64url(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
    return {};
  out.resize(len);
  return out;
}
// The "jti" of a token's claim set, read with a plain text search.
std::string tokenID(const std::string& token) {
  const std::size_t dot1 = token.find('.'), dot2 = token.rfind('.');
  const std::string claims = unb64url(std::string_view(token).substr(dot1 + 1, dot2 - dot1 - 1));
  const std::string key = R"("jti":")";
  const std::size_t at = claims.find(key);
  if (at == std::string::npos) return {};
  return claims.substr(at + key.size(), claims.find('"', at + key.size()) - at - key.size());
}
std::string sha256Hex(std::string_view data) {
  unsigned char h[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char hex[2 * sizeof h + 1];
  sodium_bin2hex(hex, sizeof hex, h, sizeof h);
  return hex;
}

std::string readText(const std::string& path) { return base::readFile(path).value_or(""); }

struct Fixture {
  std::shared_ptr<Time> now = std::make_shared<Time>(kT0);
  std::unique_ptr<auth::Auth> a;
  explicit Fixture(std::string revocationFile = {}) {
    std::vector<auth::Option> opts{auth::WithClock([n = now] { return *n; })};
    if (!revocationFile.empty()) opts.push_back(auth::WithRevocationFile(revocationFile));
    auto r = auth::New(kSecret, "  " + kDevice + "\n", opts);
    EXPECT_TRUE(r.has_value());
    a = std::move(*r);
  }
};

TEST(New, RefusesBlankSecretOrDevice) {
  struct Case {
    std::string secret, device;
    auth::Errc want;
    std::string text;
  };
  for (const Case& c : {Case{"", "d", auth::Errc::EmptySecret, "jwt secret must not be empty"},
                        Case{" \t", "", auth::Errc::EmptySecret, "jwt secret must not be empty"},
                        Case{"s", " ", auth::Errc::EmptyDeviceID, "device id must not be empty"}}) {
    auto r = auth::New(c.secret, c.device);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(r.error().message(), c.text);
  }
  auto ok = auth::New(" untrimmed secret ", " d ");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->DeviceID(), "d");
}

TEST(Token, IssuedTokenHasTheExactFormAndValidates) {
  Fixture f;
  *f.now += 750ms;  // fractions are cut before the times are written
  auto tok = f.a->IssueToken(" " + kDevice + " ");
  ASSERT_TRUE(tok.has_value());
  const std::string id = tokenID(*tok);
  EXPECT_EQ(id.size(), 32u) << id;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  const std::string wantClaims = R"({"device_id":"dev-1","iss":"quillstar-server","sub":"dev-1",)"
                                 R"("aud":["quillstar-mac"],"exp":)" +
                                 s(t0 + 7 * 86400) + R"(,"iat":)" + s(t0) + R"(,"jti":")" + id +
                                 R"("})";
  EXPECT_EQ(*tok, makeToken(kHS256, wantClaims));

  auto info = f.a->ValidateToken("\t" + *tok + "\n");
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->DeviceID, kDevice);
  EXPECT_EQ(info->Subject, kDevice);
  EXPECT_EQ(info->IssuedAt, kT0);
  EXPECT_EQ(info->ExpiresAt, kT0 + 7 * 24h);

  EXPECT_EQ(f.a->IssueToken("  ").error(), auth::Errc::WrongDevice);
}

TEST(Token, RefusesBadTokens) {
  const std::string good = R"("device_id":"dev-1","iss":"quillstar-server","sub":"dev-1","aud":["quillstar-mac"],)"
                           R"("exp":)" + s(t0 + 3600) + R"(,"iat":)" + s(t0);
  const std::string goodToken = makeToken(kHS256, claims(good));
  auto dot2 = goodToken.rfind('.');
  const std::string aud = R"("aud":["quillstar-mac"])";
  const std::string tail = R"("exp":)" + s(t0 + 3600) + R"(,"iat":)" + s(t0);
  auto withDev = [&](std::string dev, std::string sub) {
    return makeToken(kHS256, claims(R"("device_id":")" + dev + R"(","iss":"quillstar-server","sub":")" + sub +
                                    R"(",)" + aud + "," + tail));
  };

  struct Case {
    std::string name, token;
    std::optional<auth::Errc> want;  // empty: accepted
  };
  const auth::Errc bad = auth::Errc::InvalidToken, device = auth::Errc::WrongDevice;
  const Case cases[] = {
      {"baseline", goodToken, std::nullopt},
      {"HS384 header, right secret", makeToken(R"({"alg":"HS384","typ":"JWT"})", claims(good)), bad},
      {"HS512 header, right secret", makeToken(R"({"alg":"HS512","typ":"JWT"})", claims(good)), bad},
      {"alg none, no signature", b64url(R"({"alg":"none","typ":"JWT"})") + "." + b64url(claims(good)) + ".", bad},
      {"no alg", makeToken(R"({"typ":"JWT"})", claims(good)), bad},
      {"wrong secret", makeToken(kHS256, claims(good), "other-secret"), bad},
      {"tampered payload",
       b64url(kHS256) + "." + b64url(claims(good + R"(,"x":1)")) + goodToken.substr(dot2), bad},
      {"signature cut", goodToken.substr(0, goodToken.size() - 2), bad},
      {"two segments", goodToken.substr(0, dot2), bad},
      {"four segments", goodToken + ".x", bad},
      {"payload not JSON", makeToken(kHS256, "not json"), bad},
      {"missing iss", makeToken(kHS256, claims(R"("device_id":"dev-1","sub":"dev-1",)" + aud + "," + tail)), bad},
      {"wrong iss",
       makeToken(kHS256, claims(R"("device_id":"dev-1","iss":"x","sub":"dev-1",)" + aud + "," + tail)), bad},
      {"missing aud",
       makeToken(kHS256, claims(R"("device_id":"dev-1","iss":"quillstar-server","sub":"dev-1",)" + tail)), bad},
      {"wrong aud",
       makeToken(kHS256, claims(R"("device_id":"dev-1","iss":"quillstar-server","sub":"dev-1","aud":["web"],)" + tail)),
       bad},
      {"aud among others",
       makeToken(kHS256, claims(R"("device_id":"dev-1","iss":"quillstar-server","sub":"dev-1","aud":["web","quillstar-mac"],)" + tail)),
       std::nullopt},
      {"aud as a string",
       makeToken(kHS256, claims(R"("device_id":"dev-1","iss":"quillstar-server","sub":"dev-1","aud":"quillstar-mac",)" + tail)),
       std::nullopt},
      {"exp as a string",
       makeToken(kHS256, claims(R"("device_id":"dev-1","iss":"quillstar-server","sub":"dev-1",)" + aud +
                                R"(,"exp":")" + s(t0 + 60) + R"(","iat":)" + s(t0))),
       bad},
      {"nbf in the future", makeToken(kHS256, claims(good + R"(,"nbf":)" + s(t0 + 1))), bad},
      {"nbf now", makeToken(kHS256, claims(good + R"(,"nbf":)" + s(t0))), std::nullopt},
      {"other device", withDev("dev-2", "dev-2"), device},
      {"device matches, sub does not", withDev("dev-1", "dev-2"), device},
      {"untrimmed device id", withDev(" dev-1", "dev-1"), device},
      {"blank device id", withDev("  ", "dev-1"), bad},
      {"missing exp",
       makeToken(kHS256, claims(R"("device_id":"dev-1","iss":"quillstar-server","sub":"dev-1",)" + aud +
                                R"(,"iat":)" + s(t0))),
       bad},
      {"missing iat",
       makeToken(kHS256, claims(R"("device_id":"dev-1","iss":"quillstar-server","sub":"dev-1",)" + aud +
                                R"(,"exp":)" + s(t0 + 60))),
       bad},
      {"missing exp is checked after the device",
       makeToken(kHS256, claims(R"("device_id":"dev-2","iss":"quillstar-server","sub":"dev-2",)" + aud +
                                R"(,"iat":)" + s(t0))),
       device},
      {"empty", "  ", bad},
  };
  Fixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = f.a->ValidateToken(c.token);
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.want);
    }
  }
}

TEST(Token, ExpiresAtTheInstantOfExp) {
  Fixture f;
  const std::string tok = makeToken(
      kHS256, claims(R"("device_id":"dev-1","iss":"quillstar-server","sub":"dev-1","aud":["quillstar-mac"],)"
                     R"("exp":)" + s(t0 + 100) + R"(,"iat":)" + s(t0)));
  *f.now = kT0 + 99s;
  EXPECT_TRUE(f.a->ValidateToken(tok).has_value());
  *f.now = kT0 + 100s - 1ns;
  EXPECT_TRUE(f.a->ValidateToken(tok).has_value());
  *f.now = kT0 + 100s;
  auto r = f.a->ValidateToken(tok);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid or expired token");
}

// Two PIN logins in the same second used to receive the same token, so one
// client's LOGOUT logged the other out.
TEST(Token, TokensOfTheSameSecondDifferAndAreRevokedApart) {
  Fixture f;
  auto a = f.a->IssueToken(kDevice), b = f.a->IssueToken(kDevice);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_NE(tokenID(*a), tokenID(*b));
  EXPECT_FALSE(f.a->RevokeToken(*a));
  EXPECT_EQ(f.a->ValidateToken(*a).error(), auth::Errc::InvalidToken);
  EXPECT_TRUE(f.a->ValidateToken(*b).has_value());
  // A token issued after the revocation, in the same second, works.
  auto c = f.a->IssueToken(kDevice);
  ASSERT_TRUE(c);
  EXPECT_TRUE(f.a->ValidateToken(*c).has_value());
}

TEST(Token, RevocationLastsUntilTheTokenExpires) {
  Fixture f;
  auto tok = f.a->IssueToken(kDevice);
  ASSERT_TRUE(tok.has_value());
  f.a->RevokeToken("  " + *tok + "\n");
  EXPECT_TRUE(f.a->IsRevoked(*tok));
  EXPECT_EQ(f.a->ValidateToken(*tok).error(), auth::Errc::InvalidToken);
  EXPECT_FALSE(f.a->IsRevoked(" "));
  // Nothing that is not a token signed here is revoked.
  for (const std::string& junk : {std::string(), std::string("a.b.c"),
                                  makeToken(kHS256, claims(R"("jti":"x")"), "other-secret")}) {
    EXPECT_FALSE(f.a->RevokeToken(junk));
    EXPECT_FALSE(f.a->IsRevoked(junk));
  }
  *f.now = kT0 + 7 * 24h - 1ns;
  EXPECT_TRUE(f.a->IsRevoked(*tok));
  *f.now = kT0 + 7 * 24h;  // the token has expired: its revocation is dropped
  EXPECT_FALSE(f.a->IsRevoked(*tok));
  EXPECT_EQ(f.a->ValidateToken(*tok).error(), auth::Errc::InvalidToken);
}

// Tokens issued before tokens had an id: identical claim sets give identical
// tokens, which one revocation covers, but any other token stays valid.
TEST(Token, TokenWithoutIDIsRevokedByItsSignature) {
  testutil::TempDir tmp{"auth_revoke"};
  Fixture f(tmp / "revoked.json");
  auto legacy = [](std::int64_t iat) {
    return makeToken(kHS256, claims(R"("device_id":"dev-1","iss":"quillstar-server","sub":"dev-1",)"
                                    R"("aud":["quillstar-mac"],"exp":)" +
                                    s(iat + 7 * 86400) + R"(,"iat":)" + s(iat)));
  };
  const std::string old = legacy(t0 - 10), other = legacy(t0 - 9);
  ASSERT_TRUE(f.a->ValidateToken(old).has_value());
  EXPECT_FALSE(f.a->RevokeToken(old));
  EXPECT_EQ(f.a->ValidateToken(old).error(), auth::Errc::InvalidToken);
  EXPECT_TRUE(f.a->ValidateToken(other).has_value());
  const std::string file = readText(tmp / "revoked.json");
  EXPECT_NE(file.find("\"sig:" + sha256Hex(unb64url(old.substr(old.rfind('.') + 1))) + "\""),
            std::string::npos)
      << file;
  EXPECT_EQ(file.find(old.substr(old.rfind('.') + 1)), std::string::npos) << "signature stored";
}

TEST(Token, RevocationsAreKeptInTheStateFile) {
  testutil::TempDir tmp{"auth_revoke"};
  const std::string path = tmp / "state/revoked-tokens.json";
  std::string a, b;
  {
    Fixture f(path);
    EXPECT_FALSE(f.a->LoadRevocations());  // no file yet: nothing to load
    a = f.a->IssueToken(kDevice).value();
    b = f.a->IssueToken(kDevice).value();
    EXPECT_FALSE(f.a->RevokeToken(a));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string text = readText(path);
  EXPECT_EQ(text, R"({"jti:)" + tokenID(a) + R"(":")" + jsoncodec::FormatTimeUTC(kT0 + 7 * 24h) +
                      R"("})");
  EXPECT_EQ(text.find(a), std::string::npos);

  // A new authenticator (the agent restarted) refuses the revoked token only.
  Fixture g(path);
  ASSERT_FALSE(g.a->LoadRevocations());
  EXPECT_EQ(g.a->ValidateToken(a).error(), auth::Errc::InvalidToken);
  EXPECT_TRUE(g.a->ValidateToken(b).has_value());

  // Expired revocations leave the file at the next write.
  *g.now = kT0 + 7 * 24h + 1s;
  auto c = g.a->IssueToken(kDevice).value();
  EXPECT_FALSE(g.a->RevokeToken(c));
  const std::string pruned = readText(path);
  EXPECT_EQ(pruned.find(tokenID(a)), std::string::npos) << pruned;
  EXPECT_NE(pruned.find(tokenID(c)), std::string::npos) << pruned;
  // ... and are not loaded.
  Fixture h(path);
  *h.now = *g.now;
  ASSERT_FALSE(h.a->LoadRevocations());
  EXPECT_EQ(h.a->ValidateToken(c).error(), auth::Errc::InvalidToken);
}

TEST(Token, RevocationFileFaults) {
  testutil::TempDir tmp{"auth_revoke"};
  // A file that is not the expected JSON: an error, and what was revoked
  // before stays revoked.
  for (const std::string& content : {std::string("[]"), std::string("{\"jti:x\":5}"),
                                     std::string("{\"jti:x\":\"yesterday\"}"), std::string("{")}) {
    SCOPED_TRACE(content);
    Fixture f(tmp.file("bad.json", content));
    auto tok = f.a->IssueToken(kDevice).value();
    f.a->RevokeToken(tok);
    tmp.file("bad.json", content);
    EXPECT_EQ(f.a->LoadRevocations(), auth::Errc::BadRevocationFile);
    EXPECT_TRUE(f.a->IsRevoked(tok));
  }
  // A file that cannot be written (its name is taken by a directory): the
  // error comes back, and the revocation holds in memory all the same.
  std::filesystem::create_directories(tmp / "taken.json");
  Fixture f(tmp / "taken.json");
  auto tok = f.a->IssueToken(kDevice).value();
  EXPECT_TRUE(f.a->RevokeToken(tok));
  EXPECT_EQ(f.a->ValidateToken(tok).error(), auth::Errc::InvalidToken);
}

std::string bcryptHash(const char* prefix, const std::string& pin) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn(prefix, 4, nullptr, 0, salt, sizeof salt), nullptr) << prefix;
  auto data = std::make_unique<crypt_data>();
  const char* h = crypt_rn(pin.c_str(), salt, data.get(), sizeof(crypt_data));
  EXPECT_NE(h, nullptr);
  return h ? h : "";
}

TEST(PIN, VerifiesBcryptHashes) {
  Fixture f;
  for (const char* prefix : {"$2a$", "$2b$", "$2y$"}) {
    SCOPED_TRACE(prefix);
    const std::string hash = bcryptHash(prefix, "1234");
    ASSERT_TRUE(hash.starts_with(prefix)) << hash;
    struct Case {
      std::string pin, hash;
      bool ok;
    };
    for (const Case& c : {Case{"1234", hash, true}, Case{" 1234\t\n", hash, true}, Case{"12345", hash, false},
                          Case{"123", hash, false}, Case{"", hash, false}, Case{"   ", hash, false},
                          Case{std::string("1234\0x", 6), hash, false}, Case{"1234", "", false},
                          Case{"1234", hash.substr(0, 20), false}, Case{"1234", "$2b$04$garbage", false},
                          Case{"1234", " " + hash, false}}) {
      SCOPED_TRACE(c.pin + " / " + c.hash);
      auto ec = f.a->PINError(c.pin, c.hash);
      EXPECT_EQ(!ec, c.ok);
      if (ec) {
        EXPECT_EQ(ec, auth::Errc::InvalidPIN);
      }
    }
  }
  // Hashes of other schemes are not bcrypt and are refused.
  EXPECT_TRUE(f.a->PINError("1234", bcryptHash("$5$", "1234")));
}

}  // namespace
