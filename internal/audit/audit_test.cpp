#include "audit/audit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/fsutil.h"
#include "testutil/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class AuditTest : public testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path();
    dir = root + "/state";
    path = dir + "/audit.log";
  }

  std::vector<std::string> lines() {
    auto text = base::readFile(path);
    EXPECT_TRUE(text.has_value());
    std::vector<std::string> out;
    std::istringstream in(text.value_or(""));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  testutil::TempDir tmp{"audit_test"};
  std::string root, dir, path;
};

jsoncodec::Time fixed() { return jsoncodec::Time(sys_days(2024y / 3 / 5) + 7h + 8min + 9s); }

TEST_F(AuditTest, EmptyPathWritesNothing) {
  audit::Logger lg;
  EXPECT_FALSE(lg.Log({.Type = "logout"}));
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(AuditTest, CreatesWithModesAndReappliesThem) {
  audit::Logger lg;
  lg.path = path;
  lg.now = fixed;
  ASSERT_FALSE(lg.Log({.Type = "logout", .DeviceID = "dev", .ReqID = "r1", .Result = "ok"}));
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);

  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_FALSE(lg.Log({.Type = "logout"}));
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(lines().size(), 2u);
}

TEST_F(AuditTest, LineFormat) {
  struct Case {
    std::string name;
    audit::Event ev;
    std::string want;
  };
  const Case cases[] = {
      {"all keys", {{}, "auth_success", "dev-1", "r1", "pin"},
       R"({"time":"2024-03-05T07:08:09Z","type":"auth_success","device_id":"dev-1","req_id":"r1","result":"pin"})"},
      {"empty keys omitted, type kept", {{}, "", "", "", ""},
       R"({"time":"2024-03-05T07:08:09Z","type":""})"},
      {"escapes", {{}, "exec_start", "d", "<a&b>", "\xff"},
       R"({"time":"2024-03-05T07:08:09Z","type":"exec_start","device_id":"d","req_id":"\u003ca\u0026b\u003e","result":")"
       "\xEF\xBF\xBD\"}"},
      {"given time kept, fraction trimmed",
       {fixed() + 120ms, "logout", "", "", "ok"},
       R"({"time":"2024-03-05T07:08:09.12Z","type":"logout","result":"ok"})"},
  };
  audit::Logger lg;
  lg.path = path;
  lg.now = fixed;
  for (const Case& c : cases) ASSERT_FALSE(lg.Log(c.ev)) << c.name;
  auto got = lines();
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].want) << cases[i].name;
  // The file ends with exactly one line feed after the last line.
  auto text = base::readFile(path).value_or("");
  EXPECT_TRUE(text.ends_with("}\n"));
}

// A peer's request id went into the file whole: forty 1 MiB ids before login
// added 40 MiB in half a second.
TEST_F(AuditTest, LongFieldsAreCutOnACharacterBoundaryWithAMarker) {
  const std::string marker(audit::kTruncatedMarker);
  ASSERT_EQ(marker, "\xE2\x80\xA6(truncated)");
  auto rep = [](std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  const std::string e = "\xC3\xA9";             // two bytes
  const std::string smile = "\xF0\x9F\x98\x80";  // four bytes
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"at the bound", std::string(256, 'a'), std::string(256, 'a')},
      {"one byte over", std::string(257, 'a'), std::string(256, 'a') + marker},
      {"1 MiB", std::string(1 << 20, 'r'), std::string(256, 'r') + marker},
      {"two-byte character across the bound", "a" + rep(e, 200), "a" + rep(e, 127) + marker},
      {"four-byte character across the bound", "ab" + rep(smile, 64), "ab" + rep(smile, 63) + marker},
      {"four-byte characters up to the bound", rep(smile, 64), rep(smile, 64)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(audit::Encode({fixed(), "exec_start", "d", c.in, "ok"}),
              R"({"time":"2024-03-05T07:08:09Z","type":"exec_start","device_id":"d","req_id":")" + c.want +
                  R"(","result":"ok"})");
  }
  // Every field is bounded, so a whole line is too, escapes included.
  audit::Logger lg;
  lg.path = path;
  const std::string huge(1 << 20, '<');
  ASSERT_FALSE(lg.Log({{}, huge, huge, huge, huge}));
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_LT(got[0].size(), 4 * (6 * audit::kMaxFieldBytes + marker.size()) + 100);
  std::size_t markers = 0;
  for (auto at = got[0].find(marker); at != std::string::npos; at = got[0].find(marker, at + 1)) ++markers;
  EXPECT_EQ(markers, 4u);
}

TEST_F(AuditTest, UnopenableFileIsAnError) {
  ASSERT_TRUE(fs::create_directories(path));  // a directory where the file should be
  audit::Logger lg;
  lg.path = path;
  EXPECT_TRUE(lg.Log({.Type = "logout"}));
}

TEST_F(AuditTest, ConcurrentEventsGiveWholeLines) {
  audit::Logger lg;
  lg.path = path;
  constexpr int kThreads = 8, kEach = 50;
  // Long lines make torn writes visible: within the field bound, but every
  // '<' is written as six bytes, so each line is about 3 KB.
  const std::string pad(250, '<');
  std::string escaped;
  for (std::size_t i = 0; i < pad.size(); ++i) escaped += "\\u003c";
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i)
          lg.Log({.Type = "exec_start", .DeviceID = pad, .ReqID = std::to_string(t) + "-" + pad,
                  .Result = "started"});
      });
    }
  }
  auto got = lines();
  ASSERT_EQ(got.size(), std::size_t(kThreads * kEach));
  for (const auto& l : got) {
    ASSERT_TRUE(l.starts_with(R"({"time":")")) << l.substr(0, 40);
    ASSERT_TRUE(l.ends_with(escaped + R"(","result":"started"})")) << l.substr(0, 40);
    ASSERT_NE(l.find(R"("device_id":")" + escaped + R"(","req_id":")"), std::string::npos) << l.substr(0, 40);
  }
}

}  // namespace
