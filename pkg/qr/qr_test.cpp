#include "qr/qr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <qrcodegen.hpp>
#include <sstream>
#include <string>

#include "jsoncodec/reader.h"
#include "network/local_ip.h"
#include "qr/testing/qr_to_pgm.h"

namespace {

using namespace std::chrono_literals;

const qr::Time kNow = qr::Time(1'700'000'000s) + 900ms;
const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

qr::PairingPayload validPayload() {
  return qr::NewPairingPayload("dev-123", "wss://relay.example.test/ws", "192.168.1.20", "8765",
                               "tok-abc", kKey, kNow);
}

TEST(NewPairingPayload, TrimsFieldsAndExpiresTenMinutesAheadInWholeSeconds) {
  qr::PairingPayload p = qr::NewPairingPayload(" dev \t", "\nwss://r.example/ws ", " 10.0.0.2",
                                               "8765 ", " tok ", " " + kKey + "\n", kNow);
  EXPECT_EQ(p.DeviceID, "dev");
  EXPECT_EQ(p.RelayURL, "wss://r.example/ws");
  EXPECT_EQ(p.LocalIP, "10.0.0.2");
  EXPECT_EQ(p.Port, "8765");
  EXPECT_EQ(p.RelayClientToken, "tok");
  EXPECT_EQ(p.PublicKey, kKey);
  EXPECT_EQ(p.PairingExpiresAt, 1'700'000'600);
}

TEST(EncodePayload, KeysInOrderPortAsStringExpiryAsInteger) {
  auto json = qr::EncodePayload(validPayload(), kNow);
  ASSERT_TRUE(json.has_value()) << json.error().message();
  EXPECT_EQ(*json,
            R"({"device_id":"dev-123","relay_url":"wss://relay.example.test/ws",)"
            R"("local_ip":"192.168.1.20","port":"8765","relay_client_token":"tok-abc",)"
            R"("public_key":")" + kKey + R"(","pairing_expires_at":1700000600})");

  qr::PairingPayload bad = validPayload();
  bad.RelayClientToken = "";
  auto refused = qr::EncodePayload(bad, kNow);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), qr::Errc::InvalidPayload);
}

TEST(ValidatePayload, Rules) {
  const std::int64_t nowSec = 1'700'000'000;
  struct Case {
    const char* name;
    void (*mutate)(qr::PairingPayload&);
    std::error_code want;
  };
  const std::error_code ok{}, invalid = qr::Errc::InvalidPayload, expired = qr::Errc::Expired;
  const Case cases[] = {
      {"valid", [](qr::PairingPayload&) {}, ok},
      {"device id empty", [](qr::PairingPayload& p) { p.DeviceID = ""; }, invalid},
      {"device id blank", [](qr::PairingPayload& p) { p.DeviceID = " \t"; }, invalid},
      {"token empty", [](qr::PairingPayload& p) { p.RelayClientToken = ""; }, invalid},
      {"public key empty", [](qr::PairingPayload& p) { p.PublicKey = ""; }, invalid},
      {"port empty", [](qr::PairingPayload& p) { p.Port = " "; }, invalid},
      {"expiry zero", [](qr::PairingPayload& p) { p.PairingExpiresAt = 0; }, invalid},
      {"expiry negative", [](qr::PairingPayload& p) { p.PairingExpiresAt = -5; }, invalid},
      // public keys
      {"key 63", [](qr::PairingPayload& p) { p.PublicKey = kKey.substr(1); }, invalid},
      {"key 65", [](qr::PairingPayload& p) { p.PublicKey = kKey + "a"; }, invalid},
      {"key upper case", [](qr::PairingPayload& p) { p.PublicKey = std::string(64, 'F'); }, ok},
      {"key non-hex", [](qr::PairingPayload& p) { p.PublicKey = kKey.substr(1) + "g"; }, invalid},
      // expiry against the clock, checked before address, URL and port
      {"expires now", [](qr::PairingPayload& p) { p.PairingExpiresAt = 1'700'000'000; }, expired},
      {"expired earlier", [](qr::PairingPayload& p) { p.PairingExpiresAt = 1'600'000'000; }, expired},
      {"expires next second", [](qr::PairingPayload& p) { p.PairingExpiresAt = 1'700'000'001; }, ok},
      {"expired with bad address",
       [](qr::PairingPayload& p) { p.PairingExpiresAt = 1; p.LocalIP = "::1"; }, expired},
      {"expired without token",
       [](qr::PairingPayload& p) { p.PairingExpiresAt = 1; p.RelayClientToken = ""; }, invalid},
      // local address
      {"ip mapped", [](qr::PairingPayload& p) { p.LocalIP = "::ffff:192.168.1.5"; }, ok},
      {"ip loopback", [](qr::PairingPayload& p) { p.LocalIP = "127.0.0.1"; }, invalid},
      {"ip mapped loopback", [](qr::PairingPayload& p) { p.LocalIP = "::ffff:127.0.0.1"; }, invalid},
      {"ip v6", [](qr::PairingPayload& p) { p.LocalIP = "fe80::1"; }, invalid},
      {"ip v6 loopback", [](qr::PairingPayload& p) { p.LocalIP = "::1"; }, invalid},
      {"ip unspecified", [](qr::PairingPayload& p) { p.LocalIP = "0.0.0.0"; }, invalid},
      {"ip garbage", [](qr::PairingPayload& p) { p.LocalIP = "192.168.1"; }, invalid},
      {"ip empty", [](qr::PairingPayload& p) { p.LocalIP = ""; }, invalid},
      // relay URL
      {"url ws", [](qr::PairingPayload& p) { p.RelayURL = "ws://10.0.0.9:8080"; }, ok},
      {"url capitals", [](qr::PairingPayload& p) { p.RelayURL = "WSS://Relay.Example/ws"; }, ok},
      {"url mixed case", [](qr::PairingPayload& p) { p.RelayURL = "Ws://relay.example"; }, ok},
      {"url user and v6 host", [](qr::PairingPayload& p) { p.RelayURL = "wss://u@[2001:db8::1]:443/"; }, ok},
      {"url https", [](qr::PairingPayload& p) { p.RelayURL = "https://relay.example/ws"; }, invalid},
      {"url wsx", [](qr::PairingPayload& p) { p.RelayURL = "wssx://relay.example"; }, invalid},
      {"url no scheme", [](qr::PairingPayload& p) { p.RelayURL = "relay.example/ws"; }, invalid},
      {"url no host", [](qr::PairingPayload& p) { p.RelayURL = "wss:///ws"; }, invalid},
      {"url only port", [](qr::PairingPayload& p) { p.RelayURL = "wss://:443/ws"; }, invalid},
      {"url opaque", [](qr::PairingPayload& p) { p.RelayURL = "wss:relay.example"; }, invalid},
      {"url empty", [](qr::PairingPayload& p) { p.RelayURL = ""; }, invalid},
      {"url bad port", [](qr::PairingPayload& p) { p.RelayURL = "wss://relay.example:44x/ws"; }, invalid},
      {"url space in host", [](qr::PairingPayload& p) { p.RelayURL = "wss://re lay.example/"; }, invalid},
      // port
      {"port 0", [](qr::PairingPayload& p) { p.Port = "0"; }, invalid},
      {"port 1", [](qr::PairingPayload& p) { p.Port = "1"; }, ok},
      {"port 65535", [](qr::PairingPayload& p) { p.Port = "65535"; }, ok},
      {"port 65536", [](qr::PairingPayload& p) { p.Port = "65536"; }, invalid},
      {"port negative", [](qr::PairingPayload& p) { p.Port = "-1"; }, invalid},
      {"port text", [](qr::PairingPayload& p) { p.Port = "80a"; }, invalid},
      {"port huge", [](qr::PairingPayload& p) { p.Port = "99999999999999999999"; }, invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qr::PairingPayload p = validPayload();
    c.mutate(p);
    EXPECT_EQ(qr::ValidatePayload(p, qr::Time(std::chrono::seconds(nowSec)) + 999ms), c.want);
  }
  EXPECT_EQ(qr::make_error_code(qr::Errc::InvalidPayload).message(), "invalid pairing payload");
  EXPECT_EQ(qr::make_error_code(qr::Errc::Expired).message(), "pairing payload expired");
}

TEST(IsValidPublicKey, TrimsAndAcceptsEitherCase) {
  EXPECT_TRUE(qr::isValidPublicKey("  " + kKey + "\n"));
  EXPECT_TRUE(qr::isValidPublicKey("ABCDEF" + kKey.substr(6)));
  EXPECT_FALSE(qr::isValidPublicKey(kKey.substr(0, 32) + " " + kKey.substr(33)));
}

// Sets TZ for one test and puts the old value back.
class LocalZone : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  static void use(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, TerminalSummaryExactText) {
  struct Case {
    const char* tz;
    const char* expires;
  };
  for (const Case& c : {Case{"UTC0", "2023-11-14T22:23:20Z"},
                        Case{"<+0530>-5:30", "2023-11-15T03:53:20+05:30"},
                        Case{"<-03>3", "2023-11-14T19:23:20-03:00"}}) {
    SCOPED_TRACE(c.tz);
    use(c.tz);
    EXPECT_EQ(qr::TerminalSummary(validPayload()),
              std::string("\nDevice ID: dev-123\nRelay:     wss://relay.example.test/ws\n"
                          "Local:     ws://192.168.1.20:8765\nExpires:   ") +
                  c.expires + "\n\n");
  }
}

// The error-correction level read back from the format bits beside the
// top-left finder pattern (offset by the quiet zone): bits 13 and 14 sit in
// row 8, columns 1 and 0, masked with 0x5412; level M is 0b00.
int eclBits(const qrtesting::Matrix& m) {
  const int q = 4;
  int b13 = m[q + 8][q + 1], b14 = m[q + 8][q + 0];
  return ((b14 << 1) | b13) ^ 0b10;
}

// Byte-mode capacities of versions at level M come from the standard's
// capacity table; n lower-case letters are encoded in byte mode. Two bytes
// would fit at a higher level in version 1: the level must stay M.
TEST(RenderQR, SmallestVersionAtLevelMWithQuietZone) {
  struct Case {
    std::size_t bytes;
    int version;
  };
  for (const Case& c : {Case{2, 1}, Case{14, 1}, Case{15, 2}, Case{26, 2}, Case{27, 3},
                        Case{331, 13}, Case{332, 14}}) {
    SCOPED_TRACE(c.bytes);
    auto text = qr::RenderQR(std::string(c.bytes, 'q'));
    ASSERT_TRUE(text.has_value());
    auto m = qrtesting::ParseBlocks(*text);
    ASSERT_TRUE(m.has_value()) << m.error();
    const std::size_t side = 4 * std::size_t(c.version) + 17 + 8;
    ASSERT_EQ(m->size(), side);
    ASSERT_EQ(m->front().size(), side);
    EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), std::ptrdiff_t(side));
    EXPECT_EQ(eclBits(*m), 0);
    for (std::size_t i = 0; i < side; ++i)
      for (std::size_t k : {0, 1, 2, 3}) {
        EXPECT_FALSE((*m)[k][i] || (*m)[side - 1 - k][i] || (*m)[i][k] || (*m)[i][side - 1 - k])
            << "quiet zone dark at " << i << "/" << k;
      }
    // the finder pattern's dark corner just inside the quiet zone
    EXPECT_TRUE((*m)[4][4]);
  }
  auto tooLong = qr::RenderQR(std::string(3000, 'q'));
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error(), qr::Errc::EncodeFailed);
}

TEST(PrintToWriter, QRThenBlankLineThenSummaryDecodesToPayloadJSON) {
  qr::PairingPayload p = qr::NewPairingPayload(
      "3f2b8c1e-5d4a-4e9b-a7c6-0d1e2f3a4b5c", "wss://relay.example.test/ws", "192.168.1.20",
      "8765", "c0ffee" + std::string(58, '7') + "&<>", kKey, kNow);
  std::ostringstream out;
  ASSERT_FALSE(qr::PrintToWriter(out, p, kNow));
  const std::string printed = out.str();
  auto json = qr::EncodePayload(p, kNow);
  ASSERT_TRUE(json.has_value());
  auto code = qr::RenderQR(*json);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(printed, *code + "\n" + qr::TerminalSummary(p));

  auto dir = std::filesystem::path(QS_BUILD_DIR) / "tmp" / "qr_test";
  std::filesystem::create_directories(dir);
  auto decoded = qrtesting::DecodeWithZbar(printed, dir);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, *json);
}

TEST(PrintToWriter, WritesNothingWhenRefusedAndReportsWriteFailure) {
  qr::PairingPayload p = validPayload();
  std::ostringstream out;
  EXPECT_EQ(qr::PrintToWriter(out, p, kNow + 10min), qr::Errc::Expired);
  p.RelayClientToken = "";
  EXPECT_EQ(qr::PrintToWriter(out, p, kNow), qr::Errc::InvalidPayload);
  EXPECT_EQ(out.str(), "");

  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  EXPECT_EQ(qr::PrintToWriter(broken, validPayload(), kNow), std::errc::io_error);
}

// The whole --print-qr path on this machine: its own address, the key as
// lower-case hex, and a code that reads back as the payload.
TEST(PrintPairing, PrintsCodeForThisMachine) {
  auto ip = network::GetLocalIP();
  if (!ip) GTEST_SKIP() << "no usable local IPv4 address: " << ip.error().message();
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(0xA0 + i);
  const qr::PairingConfig cfg{"dev-9", "wss://relay.example.test/ws", "8765", "tok-9"};
  const qr::Time now = std::chrono::system_clock::now();

  std::ostringstream out;
  ASSERT_FALSE(qr::PrintPairing(out, cfg, key, now));
  auto dir = std::filesystem::path(QS_BUILD_DIR) / "tmp" / "qr_test_pairing";
  std::filesystem::create_directories(dir);
  auto decoded = qrtesting::DecodeWithZbar(out.str(), dir);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  std::string localIP, publicKey, port;
  std::int64_t expires = 0;
  jsoncodec::Fields f;
  f.Add("local_ip", localIP).Add("public_key", publicKey).Add("port", port).Add("pairing_expires_at", expires);
  ASSERT_TRUE(f.DecodeText(*decoded)) << *decoded;
  EXPECT_EQ(localIP, *ip);
  EXPECT_EQ(publicKey, "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
  EXPECT_EQ(port, "8765");
  EXPECT_EQ(expires, std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count() + 600);

  std::ostringstream none;
  EXPECT_EQ(qr::PrintPairing(none, cfg, {}, now), qr::Errc::InvalidPayload);  // no key pair
  EXPECT_EQ(none.str(), "");
}

}  // namespace
