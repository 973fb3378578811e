#include <gtest/gtest.h>

#include "jsoncodec/reader.h"
#include "jsoncodec/timefmt.h"
#include "jsoncodec/writer.h"

namespace {

using jsoncodec::Writer;

TEST(Writer, EscapesAsThePeersExpect) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : {
           Case{"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
           Case{"q\"\\\n\r\t", R"("q\"\\\n\r\t")"},
           Case{std::string("\x01", 1), R"("\u0001")"},
           Case{"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
           Case{"\xE2\x82\xAC", "\"\xE2\x82\xAC\""},
           Case{"x\xFFy", "\"x\xEF\xBF\xBDy\""},
           Case{"\xE2\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
       }) {
    std::string out;
    jsoncodec::appendQuoted(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Long runs are scanned in blocks; a byte that needs escaping must be found
// at every offset of a block and across block edges, and the plain bytes
// around it must be kept.
TEST(Writer, EscapesAtEveryOffsetOfALongString) {
  struct Case {
    std::string byte, escaped;
  };
  const std::string plainRun = "The quick brown fox jumps over the lazy dog 0123456789~";
  for (const Case& c : {Case{"\"", R"(\")"}, Case{"\\", R"(\\)"}, Case{"<", R"(\u003c)"},
                        Case{">", R"(\u003e)"}, Case{"&", R"(\u0026)"}, Case{"\n", R"(\n)"},
                        Case{std::string("\0", 1), R"(\u0000)"}, Case{"\x1f", R"(\u001f)"},
                        Case{"\x7f", "\x7f"}, Case{"\xff", "\xEF\xBF\xBD"},
                        Case{"\xC3\xA9", "\xC3\xA9"}, Case{"\xE2\x80\xA8", R"(\u2028)"}}) {
    for (std::size_t at = 0; at <= 40; ++at) {
      std::string in = plainRun.substr(0, at) + c.byte + plainRun.substr(at);
      std::string want = "\"" + plainRun.substr(0, at) + c.escaped + plainRun.substr(at) + "\"";
      std::string out;
      jsoncodec::appendQuoted(out, in);
      ASSERT_EQ(out, want) << "byte " << c.escaped << " at " << at;
    }
  }
}

TEST(Writer, CompactObjectsInWrittenOrder) {
  Writer w;
  w.BeginObject()
      .Field("data", "")
      .Field("is_tty", false)
      .FieldOmitEmpty("exit_code", std::int64_t{0})
      .Key("list")
      .BeginArray()
      .Int(-1)
      .Uint(2)
      .BeginObject()
      .EndObject()
      .EndArray()
      .Key("raw")
      .Raw(R"({"a":1})")
      .EndObject();
  EXPECT_EQ(w.str(), R"({"data":"","is_tty":false,"list":[-1,2,{}],"raw":{"a":1}})");
  EXPECT_EQ(jsoncodec::StringMap({{"status", "ok"}, {"b", "1"}, {"B", "2"}}),
            R"({"B":"2","b":"1","status":"ok"})");
}

struct Rec {
  std::string name;
  bool flag = false;
  std::uint16_t cols = 0;
  std::vector<std::string> args;
};

bool decode(std::string_view text, Rec& r) {
  jsoncodec::Fields f;
  f.Add("name", r.name).Add("flag", r.flag).Add("cols", r.cols).Add("args", r.args);
  return f.DecodeText(text);
}

TEST(Reader, DecodingRules) {
  struct Case {
    const char* text;
    bool ok;
    std::string name;
    std::uint16_t cols;
  };
  for (const Case& c : {
           Case{R"({"NAME":"a","Cols":80})", true, "a", 80},
           Case{R"({"name":"a","Name":"b"})", true, "b", 0},  // last member wins
           Case{R"({"other":1,"name":null})", true, "", 0},
           Case{"null", true, "", 0},
           Case{R"({"cols":70000})", false, "", 0},
           Case{R"({"cols":1.5})", false, "", 0},
           Case{R"({"cols":-1})", false, "", 0},
           Case{R"({"cols":"80"})", false, "", 0},
           Case{R"({"flag":1})", false, "", 0},
           Case{R"({"args":["a",2]})", false, "", 0},
           Case{"[1]", false, "", 0},
           Case{"{", false, "", 0},
           Case{"{} x", false, "", 0},
           Case{"{\"name\":\"a\xFFz\"}", true, "a\xEF\xBF\xBDz", 0},
       }) {
    SCOPED_TRACE(c.text);
    Rec r;
    ASSERT_EQ(decode(c.text, r), c.ok);
    if (c.ok) {
      EXPECT_EQ(r.name, c.name);
      EXPECT_EQ(r.cols, c.cols);
    }
  }
}

TEST(Reader, TextViewReadsInPlaceOrRepairs) {
  auto doc = jsoncodec::Parse("{\"ok\":\"plain \\u00e9 text\",\"bad\":\"a\xFFz\",\"num\":1}");
  ASSERT_TRUE(doc);
  jsoncodec::TextView ok, bad, num;
  jsoncodec::Fields f;
  f.Add("ok", ok).Add("bad", bad);
  ASSERT_TRUE(f.Decode(*doc));
  EXPECT_EQ(ok.view(), "plain \xC3\xA9 text");
  EXPECT_EQ(ok.view().data(), doc->at("ok").as_string().data());  // no copy
  EXPECT_EQ(bad.view(), "a\xEF\xBF\xBDz");
  jsoncodec::Fields wrong;
  wrong.Add("num", num);
  EXPECT_FALSE(wrong.Decode(*doc));
}

// A document fed in two pieces, cut anywhere (inside an escape, a \u
// sequence, a multi-byte character, a number or a key), parses to what the
// whole text parses to; what Parse refuses, the stream refuses too.
TEST(Reader, StreamParserAgreesWithParseWhereverTheCutFalls) {
  const std::string text =
      "{\"type\":\"WRITE_FILE\",\"n\":-12.5e3,\"payload\":{\"content\":\"a\\nb\\u00e9\xC3\xA9"
      "\\ud83d\\ude00 \xFF\",\"list\":[true,null,{}]}}";
  auto whole = jsoncodec::Parse(text);
  ASSERT_TRUE(whole);
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    jsoncodec::StreamParser p;
    p.Feed(std::string_view(text).substr(0, cut));
    p.Feed(std::string_view(text).substr(cut));
    auto got = p.Finish();
    ASSERT_TRUE(got) << "cut at " << cut;
    EXPECT_EQ(*got, *whole) << "cut at " << cut;
  }
  for (std::string bad : {"", "{", "{\"a\":1} x", "{\"a\":1}{}", "{\"a\":\"\\q\"}", "[1,]"}) {
    EXPECT_FALSE(jsoncodec::Parse(bad)) << bad;
    jsoncodec::StreamParser p;
    for (char ch : bad) p.Feed(std::string_view(&ch, 1));
    EXPECT_FALSE(p.Finish()) << bad;
  }
}

// Long string values are unescaped by the stream parser itself. With a
// threshold of 0 every value string takes that path, so each case below runs
// through it, cut into two pieces at every byte; keys and the same string
// under a higher threshold take Boost's. Whatever the path, the parser must
// accept and refuse what Parse does and give the same document.
TEST(Reader, StreamParserUnescapesLongStringsAsParseDoes) {
  const std::vector<std::string> bodies = {
      "",
      "plain text",
      R"(q\"b\\s\/b\bf\fn\nr\rt\t)",
      R"(\u0041\u00e9\u20AC\uffff\u0000\u001f\u003c)",
      R"(pair \ud83d\ude00 upper \uD83D\uDE00 end)",
      "raw \xC3\xA9 bad \xFF\xC3 cut",
      R"(lone high \ud83d)",
      R"(high then other \ud83d\u0041)",
      R"(high then text \ud83dxx)",
      R"(high then bad low \ud83d\ud83d)",
      R"(high then an escaped backslash \ud83d\\dc00)",
      R"(lone low \ude00)",
      R"(bad hex \u12g4)",
      R"(short hex \u12)",
      R"(unknown \q escape)",
      "raw control \x01 byte",
      "raw line\nfeed",
      "raw\ttab",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    // The body as values, then as a key (which Boost reads, before or after
    // a long value).
    for (const std::string& text : {"{\"type\":\"WRITE_FILE\",\"payload\":{\"content\":\"" + body +
                                        "\",\"list\":[\"" + body + "\",7]}}",
                                    "{\"long value\":\"x\",\"" + body + "\":{\"a\":\"b\"}}"}) {
      SCOPED_TRACE(text);
      auto whole = jsoncodec::Parse(text);
      for (std::size_t threshold : {std::size_t(0), std::size_t(3), jsoncodec::kLongString}) {
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
          jsoncodec::StreamParser p(threshold);
          p.Feed(std::string_view(text).substr(0, cut));
          p.Feed(std::string_view(text).substr(cut));
          auto got = p.Finish();
          ASSERT_EQ(bool(got), bool(whole)) << "threshold " << threshold << " cut " << cut;
          if (whole) {
            ASSERT_EQ(*got, *whole) << "threshold " << threshold << " cut " << cut;
          }
        }
        jsoncodec::StreamParser bytes(threshold);
        for (char ch : text) bytes.Feed(std::string_view(&ch, 1));
        auto got = bytes.Finish();
        ASSERT_EQ(bool(got), bool(whole)) << "byte by byte, threshold " << threshold;
        if (whole) {
          EXPECT_EQ(*got, *whole);
        }
      }
    }
  }
  // An unfinished long string is not a document.
  jsoncodec::StreamParser open(0);
  open.Feed(R"({"content":"abc\n)");
  EXPECT_FALSE(open.Finish());
}

// The largest file a request may carry, as a client escapes it (a line feed
// every 80 bytes, a character that needs \u), fed in the 1 MiB pieces the
// connection hands on; a duplicate key keeps its last long value, as Parse
// does.
TEST(Reader, StreamParserLongContentAtTheFileLimit) {
  constexpr std::size_t kFile = 10485760;
  std::string content;
  content.reserve(kFile);
  for (std::size_t i = 0; content.size() < kFile; ++i)
    content += i % 80 == 79 ? '\n' : i % 1000 == 500 ? '<' : char('a' + i % 26);
  jsoncodec::Writer w;
  w.BeginObject()
      .Field("content", content)
      .Field("other", std::string(100000, 'x'))
      .Field("other", content.substr(0, 200000))
      .EndObject();
  const std::string text = w.Take();
  auto whole = jsoncodec::Parse(text);
  ASSERT_TRUE(whole);
  jsoncodec::StreamParser p;
  for (std::size_t at = 0; at < text.size(); at += 1 << 20)
    p.Feed(std::string_view(text).substr(at, 1 << 20));
  auto got = p.Finish();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *whole);
  EXPECT_EQ(got->at("content").as_string().size(), kFile);
  EXPECT_EQ(got->at("other").as_string().size(), 200000u);
}

TEST(Reader, RawValueMissingIsNotADocument) {
  std::optional<jsoncodec::Value> raw;
  Rec r;
  jsoncodec::Fields f;
  f.Add("name", r.name);
  EXPECT_FALSE(jsoncodec::DecodeRaw(raw, f));
  raw = jsoncodec::Value(nullptr);
  EXPECT_TRUE(jsoncodec::DecodeRaw(raw, f));
}

TEST(Time, RFC3339Forms) {
  using namespace std::chrono;
  jsoncodec::Time t = sys_days(2026y / 12 / 15) + 13h + 4min + 5s;
  EXPECT_EQ(jsoncodec::FormatTimeUTC(t), "2026-12-15T13:04:05Z");
  EXPECT_EQ(jsoncodec::FormatTimeUTC(t + 120ms), "2026-12-15T13:04:05.12Z");
  EXPECT_EQ(jsoncodec::FormatTimeUTC(t + 1ns), "2026-12-15T13:04:05.000000001Z");
  EXPECT_EQ(jsoncodec::FormatTime(t, 3600 + 1800), "2026-12-15T14:34:05+01:30");
  EXPECT_EQ(jsoncodec::FormatTime(t, -7200), "2026-12-15T11:04:05-02:00");
  auto p = jsoncodec::ParseTime("2026-12-15T14:34:05.5+01:30");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->time, t + 500ms);
  EXPECT_TRUE(jsoncodec::ParseTime("0001-01-01T00:00:00Z")->isZero);
  EXPECT_FALSE(jsoncodec::ParseTime("yesterday"));
}

}  // namespace
