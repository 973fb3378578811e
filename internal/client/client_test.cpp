// Unit tests of the client's logic that needs no agent: joining history and
// live output, pairing payload checks and the store, the connection's
// bounds, frames, the local terminal's screen and the link watch.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "client/conn.h"
#include "client/errors.h"
#include "client/frames.h"
#include "client/linkwatch.h"
#include "client/localterm.h"
#include "client/printable.h"
#include "client/seam.h"
#include "client/store.h"
#include "crypto/crypto.h"
#include "jsoncodec/reader.h"

namespace client {
namespace {

using namespace std::chrono_literals;

TEST(Seam, ReplayedPiecesTable) {
  struct Case {
    const char* name;
    std::string history;
    std::vector<std::string> pieces;
    std::size_t want;
  };
  for (const Case& c : {
           Case{"no pieces", "abc", {}, 0},
           Case{"no overlap", "abc", {"x", "y"}, 0},
           Case{"some overlap", "01234", {"23", "4", "5", "6"}, 2},
           Case{"all overlap", "01234", {"2", "34"}, 2},
           Case{"all of history", "34", {"3", "4", "5"}, 2},
           Case{"piece longer than history", "4", {"345"}, 0},
           Case{"empty history", "", {"a"}, 0},
           Case{"a run matches where its first piece alone does not", "abc", {"b", "c"}, 2},
           // The longest run that the history ends with wins.
           Case{"repeating output", "aaa", {"a", "a", "b"}, 2},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReplayedPieces(c.history, c.pieces), c.want);
  }
}

// The stream a user sees across one attach: missed history, then held
// pieces past the seam, then live pieces, with nothing twice or lost.
TEST(Seam, JoinsHistoryAndLiveOutput) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // live pieces before the history reply
    std::string history;
    std::vector<std::string> after;  // live pieces after it
    std::chrono::milliseconds afterDelay;
    std::string want;
    bool inOrder = false;  // the agent puts the reply between two pieces
  };
  for (const Case& c : {
           Case{"none held", {}, "l1\nl2\n", {"l3\n"}, 1000ms, "l1\nl2\nl3\n"},
           Case{"held all replayed", {"l2\n"}, "l1\nl2\n", {"l3\n"}, 0ms, "l1\nl2\nl3\n"},
           Case{"held some replayed",
                {"l2\n", "l3\n"},
                "l1\nl2\n",
                {"l4\n"},
                0ms,
                "l1\nl2\nl3\nl4\n"},
           Case{"held none replayed", {"l3\n"}, "l1\nl2\n", {}, 0ms, "l1\nl2\nl3\n"},
           // Recorded before the read, sent just behind the reply.
           Case{"in-flight piece",
                {"l2\n"},
                "l1\nl2\nl3\n",
                {"l3\n", "l4\n"},
                0ms,
                "l1\nl2\nl3\nl4\n"},
           Case{
               "in-flight piece, none held", {}, "l1\nl2\n", {"l2\n", "l3\n"}, 0ms, "l1\nl2\nl3\n"},
           // The same text much later is new output.
           Case{"late repeat is new", {}, "tick\n", {"tick\n"}, 1000ms, "tick\ntick\n"},
           // A held piece waiting for a remainder that never comes is shown
           // once the wait is over.
           Case{"remainder never comes", {"x\n"}, "x\ny\n", {}, 0ms, "x\ny\nx\n"},
           Case{
               "another piece than the remainder", {"x\n"}, "x\ny\n", {"z\n"}, 0ms, "x\ny\nx\nz\n"},
           // From an agent that orders the reply, whatever comes after it
           // is new, even the history's end again at once.
           Case{"in order: repeat right behind",
                {},
                "tick\n",
                {"tick\n"},
                0ms,
                "tick\ntick\n",
                true},
           Case{"in order: held some replayed",
                {"l2\n", "l3\n"},
                "l1\nl2\n",
                {"l4\n"},
                0ms,
                "l1\nl2\nl3\nl4\n",
                true},
       }) {
    SCOPED_TRACE(c.name);
    Seam s(c.inOrder);
    std::string shown;
    auto t0 = Seam::Clock::now();
    for (auto& p : c.before)
      for (auto& out : s.Live(p, t0)) shown += out;
    for (auto& out : s.History(c.history, "", t0)) shown += out;
    for (auto& p : c.after)
      for (auto& out : s.Live(p, t0 + c.afterDelay)) shown += out;
    for (auto& out : s.Flush(t0 + 10s)) shown += out;
    EXPECT_EQ(shown, c.want);
  }
}

TEST(Seam, MissedOutputAfterReconnect) {
  EXPECT_EQ(MissedOutput("a1\na2\na3\n", ""), "a1\na2\na3\n");
  EXPECT_EQ(MissedOutput("a1\na2\na3\na4\n", "a1\na2\n"), "a3\na4\n");
  EXPECT_EQ(MissedOutput("a1\na2\n", "a1\na2\n"), "");
  // History deleted meanwhile: the shown tail is not in it.
  EXPECT_EQ(MissedOutput("b1\n", "a1\na2\n"), "b1\n");
  Tail t(8);
  t.Add("0123456789");
  t.Add("abcdefghij");
  EXPECT_TRUE(std::string(t.text()).ends_with("cdefghij"));
  EXPECT_GE(t.text().size(), 8u);
  EXPECT_LE(t.text().size(), 16u);
}

std::string payloadJSON(const std::string& key, const std::string& port, const std::string& relay,
                        const std::string& ip, std::int64_t exp) {
  return R"({"device_id":"dev-1","relay_url":")" + relay + R"(","local_ip":")" + ip +
         R"(","port":")" + port + R"(","relay_client_token":"tok","public_key":")" + key +
         R"(","pairing_expires_at":)" + std::to_string(exp) + "}";
}

TEST(Pairing, PayloadChecks) {
  const std::string key(64, 'a');
  auto now = std::chrono::system_clock::now();
  std::int64_t later =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + 600;
  struct Case {
    const char* name;
    std::string json;
    std::error_code want;
  };
  for (const Case& c : {
           Case{"valid", payloadJSON(key, "8765", "wss://relay.example", "192.0.2.2", later), {}},
           Case{"upper-case key",
                payloadJSON(std::string(64, 'F'), "1", "ws://r", "10.0.0.1", later),
                {}},
           Case{"port 65535", payloadJSON(key, "65535", "ws://r", "10.0.0.1", later), {}},
           Case{"short key", payloadJSON(std::string(63, 'a'), "8765", "ws://r", "10.0.0.1", later),
                Errc::BadPayload},
           Case{"non-hex key",
                payloadJSON(std::string(63, 'a') + "g", "8765", "ws://r", "10.0.0.1", later),
                Errc::BadPayload},
           Case{"port 0", payloadJSON(key, "0", "ws://r", "10.0.0.1", later), Errc::BadPayload},
           Case{"port 65536", payloadJSON(key, "65536", "ws://r", "10.0.0.1", later),
                Errc::BadPayload},
           Case{"http relay", payloadJSON(key, "8765", "https://r", "10.0.0.1", later),
                Errc::BadPayload},
           Case{"loopback address", payloadJSON(key, "8765", "ws://r", "127.0.0.1", later),
                Errc::BadPayload},
           Case{"expired", payloadJSON(key, "8765", "ws://r", "10.0.0.1", later - 601),
                Errc::PayloadExpired},
           Case{"valid for a day",
                payloadJSON(key, "8765", "ws://r", "10.0.0.1", later - 600 + 86400),
                {}},
           Case{"valid for longer than a day",
                payloadJSON(key, "8765", "ws://r", "10.0.0.1", later + 86400),
                Errc::PayloadFarExpiry},
           Case{"expiry in the year 3000",
                payloadJSON(key, "8765", "ws://r", "10.0.0.1", 32503680000),
                Errc::PayloadFarExpiry},
           Case{"escape in the device id",
                std::regex_replace(payloadJSON(key, "8765", "ws://r", "10.0.0.1", later),
                                   std::regex("dev-1"), "dev\\u001b]0;x\\u0007\\n1"),
                Errc::BadPayload},
           Case{"escape in the relay URL",
                payloadJSON(key, "8765", "ws://r\\u001b[2J", "10.0.0.1", later), Errc::BadPayload},
           Case{"port as number", R"({"device_id":"d","port":8765})", Errc::BadPayload},
           Case{"not JSON", "hello", Errc::BadPayload},
       }) {
    SCOPED_TRACE(c.name);
    auto p = ParsePairingPayload(c.json);
    std::error_code got = p ? CheckPairingPayload(*p, now) : p.error();
    EXPECT_EQ(got, c.want);
  }
}

TEST(Store, FilesArePrivateAndAgentsPicked) {
  std::string dir =
      (std::filesystem::temp_directory_path() / ("qs-store-" + std::to_string(::getpid())))
          .string();
  std::filesystem::remove_all(dir);
  Store s(dir + "/quillstar");
  EXPECT_EQ(s.Pick("").error(), Errc::NotPaired);
  StoredAgent a{.Name = "one", .Payload = {.DeviceID = "d1"}, .Token = {}};
  ASSERT_FALSE(s.Add(a, false));
  a.Name = "two";
  a.Payload.DeviceID = "d2";
  ASSERT_FALSE(s.Add(a, false));
  EXPECT_EQ(s.Pick("")->Name, "one");  // the first paired is the default
  EXPECT_EQ(s.Pick("two")->Payload.DeviceID, "d2");
  EXPECT_EQ(s.Pick("three").error(), Errc::UnknownAgent);
  ASSERT_FALSE(s.SetToken("two", "secret-token"));
  EXPECT_EQ(s.Pick("two")->Token, "secret-token");
  a.Name = "three";
  ASSERT_FALSE(s.Add(a, false));
  ASSERT_FALSE(s.Remove("one"));
  EXPECT_EQ(s.Pick("").error(), Errc::AmbiguousAgent);  // default removed, two left
  ASSERT_FALSE(s.Remove("three"));
  EXPECT_EQ(s.Pick("")->Name, "two");  // the only one left
  EXPECT_EQ(s.Remove("three"), Errc::UnknownAgent);
  struct stat st {};
  ASSERT_EQ(::stat(s.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((s.dir() + "/agents.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::size_t files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(s.dir())) ++files;
  EXPECT_EQ(files, 2u);  // agents.json, .lock: no temporary left
  std::filesystem::remove_all(dir);
}

// The agent does not say which wrong PIN locked it: the client counts the
// ones it was told of, and a PIN login starts the count again.
TEST(Store, CountsWrongPINsUntilTheLock) {
  std::string dir =
      (std::filesystem::temp_directory_path() / ("qs-pins-" + std::to_string(::getpid()))).string();
  std::filesystem::remove_all(dir);
  Store s(dir + "/quillstar");
  ASSERT_FALSE(s.Add(StoredAgent{.Name = "a", .Payload = {.DeviceID = "d"}, .Token = {}}, false));
  std::vector<int> counts;
  for (int i = 0; i < 7; ++i) counts.push_back(s.CountWrongPIN("a").value_or(-1));
  // After the fifth the lock has passed when the agent answers "wrong PIN" again.
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 3, 4, 5, 1, 2}));
  ASSERT_FALSE(s.SetToken("a", "token"));
  EXPECT_EQ(s.CountWrongPIN("a").value_or(-1), 1);
  EXPECT_EQ(s.CountWrongPIN("nobody").error(), Errc::UnknownAgent);
  std::filesystem::remove_all(dir);
}

// Pairing stores the agent under its device id or the name given, and
// stores nothing for a payload or a name it refuses.
TEST(Store, PairTakesCheckedPayloadsUnderPrintableNames) {
  std::string dir =
      (std::filesystem::temp_directory_path() / ("qs-pair-" + std::to_string(::getpid()))).string();
  std::filesystem::remove_all(dir);
  Store s(dir + "/quillstar");
  auto now = std::chrono::system_clock::now();
  std::int64_t later =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + 600;
  auto valid =
      *ParsePairingPayload(payloadJSON(std::string(64, 'a'), "8765", "ws://r", "10.0.0.1", later));
  auto expired = valid;
  expired.PairingExpiresAt = later - 601;
  struct Case {
    const char* name;
    const qr::PairingPayload& payload;
    std::optional<std::string> as;
    std::error_code want;
    std::string stored;  // the name it is kept under
  };
  for (const Case& c : {
           Case{"device id", valid, std::nullopt, {}, "dev-1"},
           Case{"a name", valid, "mac", {}, "mac"},
           Case{"empty name", valid, "", Errc::BadAgentName, ""},
           Case{"slash", valid, "a/b", Errc::BadAgentName, ""},
           Case{"escape", valid, "x\x1b[2J", Errc::BadAgentName, ""},
           Case{"expired", expired, "old", Errc::PayloadExpired, ""},
       }) {
    SCOPED_TRACE(c.name);
    auto got = Pair(s, c.payload, c.as, false, now);
    EXPECT_EQ(got ? std::error_code() : got.error(), c.want);
    if (got) {
      EXPECT_EQ(got->Name, c.stored);
    }
  }
  auto list = s.List(nullptr);
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& [name, a] : *list) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"dev-1", "mac"}));
  std::filesystem::remove_all(dir);
}

TEST(Printable, EscapesWhatATerminalWouldObey) {
  struct Case {
    const char* name;
    std::string in, want, wantKeepTabs;
  };
  for (const Case& c : {
           Case{"plain", "notes.txt", "notes.txt", "notes.txt"},
           Case{"multi-byte characters stay", "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80",
                "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80",
                "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80"},
           Case{"window title", "a\x1b]0;pwned\x07", "a\\033]0;pwned\\a", "a\\033]0;pwned\\a"},
           Case{"clipboard write", "\x1b]52;c;ZXZpbA==\x1b\\", "\\033]52;c;ZXZpbA==\\033\\",
                "\\033]52;c;ZXZpbA==\\033\\"},
           Case{"clear screen", "\x1b[2J\x1b[H", "\\033[2J\\033[H", "\\033[2J\\033[H"},
           Case{"line breaks", "a\nb\rc", "a\\nb\\rc", "a\\nb\\rc"},
           Case{"tab", "a\tb", "a\\tb", "a\tb"},
           Case{"DEL and NUL", std::string("a\x7f\0b", 4), "a\\177\\000b", "a\\177\\000b"},
           // U+009B is a CSI on terminals that take 8-bit controls.
           Case{"C1 control",
                "a\xc2\x9b"
                "31mb",
                "a\\302\\233"
                "31mb",
                "a\\302\\233"
                "31mb"},
           Case{"not UTF-8", "a\xff\xc3(", "a\\377\\303(", "a\\377\\303("},
           Case{"overlong slash", "\xc0\xaf", "\\300\\257", "\\300\\257"},
           Case{"surrogate", "\xed\xa0\x80", "\\355\\240\\200", "\\355\\240\\200"},
           Case{"cut character at the end", "ab\xe2\x82", "ab\\342\\202", "ab\\342\\202"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Printable(c.in), c.want);
    EXPECT_EQ(Printable(c.in, true), c.wantKeepTabs);
    EXPECT_EQ(IsPrintable(c.in), c.in == c.want);
  }
}

// A peer that sends one message beyond the bound ends the connection with
// its own error, before the client holds the message.
TEST(Connection, RefusesAMessageOverTheBound) {
  namespace net = boost::asio;
  namespace websocket = boost::beast::websocket;
  net::io_context ioc;
  net::ip::tcp::acceptor acc(ioc, {net::ip::make_address("127.0.0.1"), 0});
  unsigned short port = acc.local_endpoint().port();
  std::jthread peer([&] {
    boost::system::error_code ec;
    net::ip::tcp::socket sock(ioc);
    acc.accept(sock, ec);
    if (ec) return;
    websocket::stream<net::ip::tcp::socket> ws(std::move(sock));
    ws.accept(ec);
    if (ec) return;
    ws.text(true);
    boost::beast::flat_buffer b;
    ws.read(b, ec);  // the client's first request
    if (ec) return;
    ws.write(net::buffer(std::string(kMaxIncomingMessage / 2 * 3, 'A')), ec);
    ws.read(b, ec);  // until the client goes
  });
  crypto::KeyPair agent;
  crypto_box_keypair(agent.PublicKey.data(), agent.PrivateKey.data());
  auto c = Connection::Open({.host = "127.0.0.1", .port = std::to_string(port), .path = "/ws"},
                            agent.PublicKey, {});
  // The client's first request asks for the channel, and the oversized
  // message comes as its answer: Open itself ends with the error.
  if (c) (*c)->Close();
  ::shutdown(acc.native_handle(), SHUT_RDWR);  // wakes the peer's accept if it never came
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), Errc::MessageTooLarge);
}

TEST(URL, Parse) {
  EXPECT_EQ(ParseURL("ws://127.0.0.1:8765/ws")->text(), "127.0.0.1:8765");
  EXPECT_EQ(ParseURL("ws://[::1]:9/x")->host, "::1");
  EXPECT_EQ(ParseURL("ws://h:1")->path, "/ws");
  for (const char* bad :
       {"wss://h:1/ws", "http://h:1/ws", "ws://h/ws", "ws://h:0/ws", "ws://:1/ws", "ws://h:99999"})
    EXPECT_EQ(ParseURL(bad).error(), Errc::BadURL) << bad;
}

// The quick readers of output frames: the full parser's result for every
// frame they accept, and they accept the agent's plain frames.
TEST(Frames, QuickOutputAgreesWithTheFullParse) {
  struct Case {
    std::string_view name;
    std::string text;
    bool quick;  // the quick reader should take it
  };
  const std::string head = R"({"type":"EXEC_OUTPUT","req_id":"q3","payload":{"data":)";
  const Case cases[] = {
      {"plain", head + R"("hello\n","is_tty":false,"done":false}})", true},
      {"done with code", head + R"("","is_tty":false,"done":true,"exit_code":3}})", true},
      {"signal code", head + R"("","done":true,"exit_code":-9}})", true},
      {"short escapes", head + R"("a\"b\\c\/d\b\f\n\r\t","done":false}})", true},
      {"unicode escapes", head + R"("\u0041\u00e9\u20AC\u0000z"}})", true},
      {"surrogate pair", head + R"("\ud83d\ude00!"}})", true},
      {"lone high surrogate", head + R"("\ud800x"}})", false},
      {"lone low surrogate", head + R"("\udc00"}})", false},
      {"raw UTF-8", head + "\"\xc3\xa9\xe2\x82\xac\"}}", true},
      {"control byte",
       head + "\"ab\x01"
              "cd\"}}",
       false},
      {"raw tab", head + "\"a\tb\"}}", false},
      {"control byte after an escape", head + "\"a\\n\x1f" + "b\"}}", false},
      {"long plain run",
       head + "\"" + std::string(5000, 'Q') + "\\\"" + std::string(70, 'z') + "\"}}", true},
      {"bytes that are not UTF-8", head + "\"a\xff\xc3(\"}}", true},
      {"req_id not UTF-8",
       "{\"type\":\"EXEC_OUTPUT\",\"req_id\":\"q\xff\",\"payload\":{\"data\":\"x\"}}", true},
      {"device id and blanks",
       " { \"type\" : \"PTY_OUTPUT\" ,\n\"device_id\":\"dev\",\t\"req_id\":\"s\",\"payload\":{ "
       "\"data\" : \"x\" , "
       "\"done\" : true } } ",
       true},
      {"keys in another order",
       R"({"payload":{"done":false,"data":"x"},"req_id":"q3","type":"EXEC_OUTPUT"})", true},
      {"key in other case", R"({"Type":"EXEC_OUTPUT","req_id":"q3","payload":{"data":"x"}})",
       false},
      {"payload key in other case", head + R"("x","Done":true}})", false},
      {"key twice", head + R"("x","data":"y"}})", false},
      {"unknown key", head + R"("x","extra":1}})", false},
      {"code with fraction", head + R"("","done":true,"exit_code":1.0}})", false},
      {"code with exponent", head + R"("","done":true,"exit_code":1e2}})", false},
      {"code beyond int64", head + R"("","done":true,"exit_code":99999999999999999999}})", false},
      {"minus zero", head + R"("","done":true,"exit_code":-0}})", false},
      {"done as text", head + R"("","done":"true"}})", false},
      {"data as number", head + R"(5}})", false},
      {"not output", R"({"type":"ERROR","req_id":"q3","payload":{"data":"x"}})", false},
      {"no payload", R"({"type":"EXEC_OUTPUT","req_id":"q3"})", false},
      {"trailing text", head + R"("x"}}x)", false},
      {"control character", head + "\"a\x01\"}}", false},
      {"cut short", head + R"("abc)", false},
      {"bad escape", head + R"("\x"}})", false},
  };
  int taken = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<OutputFrame> full;
    transport::Message m;
    if (auto doc = jsoncodec::Parse(c.text); doc && transport::DecodeMessage(std::move(*doc), m))
      full = OutputOf(m);
    auto quick = QuickOutput(c.text);
    EXPECT_EQ(quick.has_value(), c.quick);
    if (!quick) continue;
    ++taken;
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(*quick, *full);
  }
  EXPECT_GT(taken, 10);
}

bool base64Decodes(std::string_view text) { return crypto::PublicBase64Decode(text).has_value(); }

TEST(Frames, QuickSealedDataAgreesWithTheFullParse) {
  struct Case {
    std::string_view name, text;
    bool quick;
  };
  const Case cases[] = {
      {"plain", R"({"encrypted":true,"data":"QUJD+/9="})", true},
      {"empty data", R"({"encrypted":true,"data":""})", true},
      {"escaped slash", R"({"encrypted":true,"data":"QU\/J"})", false},
      {"blank", R"({"encrypted":true, "data":"QUJD"})", false},
      {"other order", R"({"data":"QUJD","encrypted":true})", false},
      {"not encrypted", R"({"encrypted":false,"data":"QUJD"})", false},
      {"extra key", R"({"encrypted":true,"data":"QUJD","x":1})", false},
      {"quote inside", R"({"encrypted":true,"data":"QU"J"})", false},
      {"backslash last", R"({"encrypted":true,"data":"QUJ\"})", false},
      {"plaintext", R"({"type":"PONG"})", false},
      // Not JSON, or not base64: taken as they are and refused by the decoder.
      {"control byte", "{\"encrypted\":true,\"data\":\"QU\x01J\"}", true},
      {"blank inside", R"({"encrypted":true,"data":"QU J"})", true},
      {"not base64", R"({"encrypted":true,"data":"QU*J"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto quick = QuickSealedData(c.text);
    EXPECT_EQ(quick.has_value(), c.quick);
    if (!quick) continue;
    bool encrypted = false;
    std::string data;
    jsoncodec::Fields f;
    f.Add("encrypted", encrypted).Add("data", data);
    if (f.DecodeText(c.text) && encrypted && base64Decodes(data)) {
      EXPECT_EQ(*quick, data);  // the same bytes reach the decoder either way
    } else {
      // Refused either way: what the full parse would not take, the decoder
      // does not take from the quick view.
      EXPECT_FALSE(base64Decodes(*quick)) << *quick;
    }
  }
}

// A key typed after a pause goes at once; only a flood past the burst waits
// its turn.
// Replayed output reaches the terminal without the sequences that make it
// answer, wherever the pieces are cut; everything else passes byte for byte.
TEST(Screen, ReplayDropsQueriesAtEverySplit) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const std::string sgr = "\x1b[1;31mred\x1b[0m";
  for (const Case& c : {
           Case{"cursor position", "a\x1b[6nb", "ab"},
           Case{"device attributes", "\x1b[c\x1b[0c\x1b[>c\x1b[>0c\x1b[=cx", "x"},
           Case{"status and private status", "\x1b[5n\x1b[?6n\x1b[?15nx", "x"},
           Case{"mode reports", "\x1b[?2004$p\x1b[4$py", "y"},
           Case{"version", "v\x1b[>qw", "vw"},
           Case{"window reports", "\x1b[18t\x1b[14t\x1b[21tz", "z"},
           Case{"colour queries, BEL and ST", "\x1b]10;?\x07\x1b]11;?\x1b\\\x1b]4;1;?\x07q", "q"},
           Case{"cursor colour and clipboard", "\x1b]12;?\x07\x1b]52;c;?\x1b\\k", "k"},
           Case{"setting and capability requests", "\x1bP$qm\x1b\\\x1bP+q544e\x1b\\r", "r"},
           Case{"identify and answer-back", "\x1bZs\x05t", "st"},
           Case{"a query inside text and colour", sgr + "\x1b[6n" + sgr, sgr + sgr},
           // Not queries: passed untouched.
           Case{"colours and modes", sgr + "\x1b[?1049h\x1b[?25l\x1b[2J\x1b[H", ""},
           Case{"titles and colour settings", "\x1b]0;a ? title\x07\x1b]11;rgb:00/00/00\x1b\\", ""},
           Case{"window moves and cursor shape", "\x1b[8;24;80t\x1b[2 q\x1b[22;0t", ""},
           Case{"charset, keypad and wide text", "\x1b(B\x1b=\x1b>h\xc3\xa9\xe2\x82\xac", ""},
           Case{"an unfinished sequence ended by another", "\x1b[12\x1b[6n", "\x1b[12"},
           Case{"a cancelled query", "\x1b[6\x18n", "\x1b[6\x18n"},
           Case{"a string ended by a new sequence", "\x1b]2;t\x1b[6nu", "\x1b]2;tu"},
           Case{"a picture", "\x1bPq#0;2;0;0;0~~\x1b\\", ""},
       }) {
    SCOPED_TRACE(c.name);
    std::string want = c.want.empty() && c.in.find("\x1b[6n") == std::string::npos ? c.in : c.want;
    // Every way of cutting the bytes into up to three pieces.
    for (std::size_t i = 0; i <= c.in.size(); ++i) {
      for (std::size_t j = i; j <= c.in.size(); ++j) {
        Screen screen;
        std::string got;
        for (auto piece : {c.in.substr(0, i), c.in.substr(i, j - i), c.in.substr(j)})
          got += screen.Pass(piece, true);
        ASSERT_EQ(got, want) << "cut at " << i << " and " << j;
      }
    }
    // Live, everything passes.
    Screen live;
    EXPECT_EQ(live.Pass(c.in, false), c.in);
  }
}

// A query begun in replayed output is judged as replayed when it ends in
// live output; one begun live stays, however it ends.
TEST(Screen, QueryAcrossTheEndOfTheReplay) {
  Screen s;
  std::string got(s.Pass("old\x1b[", true));
  got += s.Pass("6nnew\x1b[6n", false);
  EXPECT_EQ(got, "oldnew\x1b[6n");
  got = s.Pass("\x1b]11", false);
  got += s.Pass(";?\x07", true);
  EXPECT_EQ(got, "\x1b]11;?\x07");
  // Long strings are not held back without end.
  std::string big = "\x1b]52;c;" + std::string(10000, 'A');
  got = s.Pass(big, true);
  EXPECT_EQ(got, big);
  got = s.Pass("\x07", false);
  EXPECT_EQ(got, "\x07");
}

// What the output turned on is undone, and only that.
TEST(Screen, UndoesWhatTheOutputTurnedOn) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string undo;
  };
  for (const Case& c : {
           Case{"nothing", {"plain text\r\n"}, ""},
           Case{
               "turned on and off again", {"\x1b[?1049h\x1b[?1000h", "\x1b[?1000l\x1b[?1049l"}, ""},
           Case{"alternate screen and mouse",
                {"\x1b[?1049h\x1b[?1000;1006h", "\x1b[?2004h"},
                "\x1b[?1000l\x1b[?1006l\x1b[?2004l\x1b[?1049l"},
           Case{"cut inside a sequence", {"\x1b[?10", "49h"}, "\x1b[?1049l"},
           Case{"cursor keys, keypad, hidden cursor, colours",
                {"\x1b[?1h\x1b=", "\x1b[?25l\x1b[7m"},
                "\x1b[m\x1b>\x1b[?1l\x1b[?25h"},
           Case{"wrap off, region and cursor shape on the main screen",
                {"\x1b[?7l\x1b[2;20r\x1b[5 q"},
                "\x1b"
                "7\x1b[r\x1b"
                "8\x1b[0 q\x1b[?7h"},
           Case{"keys reported as sequences", {"\x1b[>1u\x1b[>4;2m"}, "\x1b[<1u\x1b[>4;0m"},
           Case{"a full reset",
                {"\x1b[?1049h\x1b[1m\x1b"
                 "c"},
                ""},
       }) {
    SCOPED_TRACE(c.name);
    Screen s;
    for (const auto& p : c.pieces) s.Pass(p, false);
    EXPECT_EQ(s.Undo(), c.undo);
  }
  // A query dropped from replayed output sets nothing; the rest does.
  Screen s;
  s.Pass("\x1b[?1049h\x1b[?2004$p", true);
  EXPECT_EQ(s.Undo(), "\x1b[?1049l");
  // Output that goes elsewhere than a terminal is not looked at.
  Screen off(false);
  EXPECT_EQ(off.Pass("\x1b[6n\x1b[?1049h", true), "\x1b[6n\x1b[?1049h");
  EXPECT_EQ(off.Undo(), "");
}

TEST(Reconnect, DelayDoublesUpToTheCapWithJitter) {
  using std::chrono::milliseconds;
  EXPECT_EQ(RetryDelay(0, milliseconds(1000), 0), milliseconds(250));
  EXPECT_EQ(RetryDelay(1, milliseconds(1000), 0), milliseconds(500));
  for (unsigned failed : {2u, 3u, 10u, 100u, 1000u}) {
    SCOPED_TRACE(failed);
    EXPECT_EQ(RetryDelay(failed, milliseconds(1000), 0), milliseconds(1000));
    auto jittered = RetryDelay(failed, milliseconds(1000), 0.99);
    EXPECT_GE(jittered, milliseconds(500));
    EXPECT_LT(jittered, milliseconds(1000));
  }
}

TEST(Watchdog, PingsWhileQuietAndWarnsOncePerSilence) {
  using std::chrono::milliseconds;
  auto t0 = Watchdog::Clock::now();
  Watchdog w(milliseconds(5000), milliseconds(15000), t0);
  EXPECT_FALSE(w.PingDue(t0 + milliseconds(4999)));
  EXPECT_TRUE(w.PingDue(t0 + milliseconds(5000)));
  EXPECT_FALSE(w.PingDue(t0 + milliseconds(5001)));
  EXPECT_FALSE(w.WarnDue(t0 + milliseconds(14999)));
  EXPECT_TRUE(w.WarnDue(t0 + milliseconds(15000)));
  EXPECT_FALSE(w.WarnDue(t0 + milliseconds(30000)));
  // A frame ends the silence: the next warning needs a new one.
  w.Heard(t0 + milliseconds(31000));
  EXPECT_EQ(w.Next(), t0 + milliseconds(36000));
  EXPECT_FALSE(w.WarnDue(t0 + milliseconds(45999)));
  EXPECT_TRUE(w.WarnDue(t0 + milliseconds(46000)));
}

TEST(SendPacer, WaitsOnlyWhenTheBucketIsEmpty) {
  auto t0 = SendPacer::Clock::now();
  SendPacer p(100, 100, t0);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(p.Take(t0), SendPacer::Clock::duration::zero()) << i;
  auto wait = p.Take(t0);  // the 101st at once: one token's time, 10 ms
  EXPECT_GT(wait, 9ms);
  EXPECT_LT(wait, 11ms);
  // Flat out, each further message waits its 10 ms share.
  auto second = p.Take(t0 + 10ms);
  EXPECT_GT(second, 9ms);
  EXPECT_LT(second, 11ms);
  // After 50 ms of quiet the bucket holds tokens again: no wait at all.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.Take(t0 + 70ms), SendPacer::Clock::duration::zero()) << i;
}

}  // namespace
}  // namespace client
