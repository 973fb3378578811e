#include "sessionhistory/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "testutil/tempdir.h"

namespace {

namespace fs = std::filesystem;
namespace sh = sessionhistory;
using namespace std::chrono_literals;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path();
    dir = root + "/state/pty-history";
  }

  std::unique_ptr<sh::Store> open(sh::Settings limits = {}) {
    auto s = sh::NewStore(dir, {[limits](sh::Settings& st) {
                            st.maxSessions = limits.maxSessions;
                            st.maxTotalBytes = limits.maxTotalBytes;
                            st.maxReadBytes = limits.maxReadBytes;
                          }});
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }

  void writeFile(const std::string& name, const std::string& content) {
    std::ofstream(dir + "/" + name, std::ios::binary) << content;
  }
  std::string readFile(const std::string& name) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static std::string line(std::string_view id, std::string_view time, std::string_view type,
                          std::string_view extra = "") {
    std::string l = "{\"session_id\":\"" + std::string(id) + "\",\"time\":\"" + std::string(time) +
                    "\",\"type\":\"" + std::string(type) + "\"";
    if (!extra.empty()) l += "," + std::string(extra);
    return l + "}\n";
  }
  static jsoncodec::Time at(std::string_view rfc3339) { return jsoncodec::ParseTime(rfc3339)->time; }
  static std::vector<std::string> ids(const std::vector<sh::Session>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.SessionID);
    return out;
  }

  testutil::TempDir tmp{"qs-history"};
  std::string root, dir;
};

TEST_F(StoreTest, SessionIDsMapToFilesInsideTheDirectory) {
  struct Case {
    std::string name, id, stem;
  };
  const std::vector<Case> cases = {
      {"plain", "shell-1", "shell-1"},
      {"dot", ".", "."},
      {"dots", "..", ".."},
      {"128 plain", std::string(128, 'a'), std::string(128, 'a')},
      {"space", "a b", "session-c8687a08aa5d6ed2044328fa6a697ab8"},
      {"slash", "../x", "session-d6b96a97d147daaae49eb87a5ca7bfbc"},
      {"129 plain", std::string(129, 'a'), "session-c12cb024a2e5551cca0e08fce8f1c5e3"},
      {"10000", std::string(10000, 'x'), "session-e4ee97ec252749d2096447e849628d0d"},
      {"leading space", " shell-1", "session-6dbc10b0e30d53f2fadfc58998a5ddc4"},
      // Ids that look like the hashed name of another id ("a b" above) are
      // hashed themselves; one hex digit fewer or more is plain again.
      {"hashed form", "session-c8687a08aa5d6ed2044328fa6a697ab8",
       "session-41316062b9699ae9ea5302f012c06770"},
      {"hashed form, upper case", "Session-C8687A08AA5D6ED2044328FA6A697AB8",
       "session-89fe6b364c5b42163aab8d169201c708"},
      {"31 hex digits", "session-c8687a08aa5d6ed2044328fa6a697ab",
       "session-c8687a08aa5d6ed2044328fa6a697ab"},
      {"33 hex digits", "session-c8687a08aa5d6ed2044328fa6a697ab8a",
       "session-c8687a08aa5d6ed2044328fa6a697ab8a"},
  };
  auto store = open();
  ASSERT_TRUE(store);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sh::detail::fileName(c.id), c.stem);
    auto p = store->path(c.id);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, dir + "/" + c.stem + ".jsonl");
    ASSERT_FALSE(store->AppendOutput(c.id, "out:" + c.name));
    EXPECT_TRUE(fs::is_regular_file(*p));
    auto back = store->ReadOutput(c.id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Data, "out:" + c.name);
    EXPECT_EQ(back->SessionID, c.id);
  }
  // Nothing was written anywhere but the history directory, and every file
  // lists under the id it was written with.
  std::size_t entries = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) entries += e.is_regular_file();
  EXPECT_EQ(entries, cases.size());
  auto list = store->List();
  ASSERT_TRUE(list);
  std::vector<std::string> got = ids(*list), want;
  for (const Case& c : cases) want.push_back(c.id);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  for (std::string_view bad : {"", "   ", "\t\n"}) {
    EXPECT_EQ(store->AppendOutput(bad, "x"), sh::Errc::InvalidSessionID);
    EXPECT_EQ(store->AppendStart(bad, "/bin/sh", "", 80, 24), sh::Errc::InvalidSessionID);
    EXPECT_EQ(store->ReadOutput(bad).error(), sh::Errc::InvalidSessionID);
    EXPECT_EQ(store->Delete(bad), sh::Errc::InvalidSessionID);
  }
  EXPECT_EQ(sh::make_error_code(sh::Errc::InvalidSessionID).message(), "invalid session id");
}

TEST_F(StoreTest, LinesAreCompactEventsWithSafeEscapingAndPrivateModes) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->AppendOutput("s1", ""));
  EXPECT_FALSE(fs::exists(dir + "/s1.jsonl"));  // empty output creates no file

  ASSERT_FALSE(store->AppendStart("s1", "/bin/zsh", "/tmp/w", 80, 24));
  ASSERT_FALSE(store->AppendOutput("s1", "a<b>&\"\n\xff"));
  ASSERT_FALSE(store->AppendStart("s1", "", "", 0, 0));
  std::string text = readFile("s1.jsonl");
  std::regex time("\"time\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{1,9})?Z\"");
  std::string normalized = std::regex_replace(text, time, "\"time\":\"T\"");
  EXPECT_EQ(normalized,
            "{\"session_id\":\"s1\",\"time\":\"T\",\"type\":\"start\",\"command\":\"/bin/zsh\","
            "\"dir\":\"/tmp/w\",\"cols\":80,\"rows\":24}\n"
            "{\"session_id\":\"s1\",\"time\":\"T\",\"type\":\"output\","
            "\"data\":\"a\\u003cb\\u003e\\u0026\\\"\\n\xEF\xBF\xBD\"}\n"
            "{\"session_id\":\"s1\",\"time\":\"T\",\"type\":\"start\"}\n");
  EXPECT_EQ(store->ReadOutput("s1")->Data, "a<b>&\"\n\xEF\xBF\xBD");

  struct stat st;
  ASSERT_EQ(::stat((dir + "/s1.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Modes are applied again on every write.
  ::chmod((dir + "/s1.jsonl").c_str(), 0644);
  ::chmod(dir.c_str(), 0755);
  ASSERT_FALSE(store->AppendOutput("s1", "more"));
  ASSERT_EQ(::stat((dir + "/s1.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Appends after the first few skip the checks of the directory and the file
// while nothing in the directory changes. Whatever is changed behind the
// store's back, the next append still leaves a 0700 directory, a 0600 file
// and its event on a line of its own.
TEST_F(StoreTest, ChangesBehindTheStoresBackAreSeenByTheNextAppend) {
  auto store = open();
  ASSERT_TRUE(store);
  struct Case {
    std::string name;
    std::function<void(const std::string& file)> change;
    std::string before;  // what the file holds before the new event ("" for the old lines)
  };
  const std::vector<Case> cases = {
      {"file mode", [](const std::string& f) { ::chmod(f.c_str(), 0644); }, ""},
      {"directory mode", [&](const std::string&) { ::chmod(dir.c_str(), 0755); }, ""},
      {"file removed", [](const std::string& f) { fs::remove(f); }, "-"},
      {"file replaced",
       [](const std::string& f) {
         std::ofstream(f + ".new") << "partial";
         ::chmod((f + ".new").c_str(), 0644);
         fs::rename(f + ".new", f);
       },
       "partial\n"},
      {"directory removed", [&](const std::string&) { fs::remove_all(dir); }, "-"},
      {"directory replaced",
       [&](const std::string&) {
         fs::rename(dir, dir + ".old");
         fs::create_directory(dir);
         ::chmod(dir.c_str(), 0755);
       },
       "-"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string id = "quiet" + std::to_string(i), file = dir + "/" + id + ".jsonl";
    for (int k = 0; k < 3; ++k) ASSERT_FALSE(store->AppendOutput(id, "x"));
    std::string old = readFile(id + ".jsonl");
    c.change(file);
    ASSERT_FALSE(store->AppendOutput(id, "after"));
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = readFile(id + ".jsonl");
    std::string kept = c.before.empty() ? old : c.before == "-" ? "" : c.before;
    ASSERT_TRUE(text.starts_with(kept)) << text;
    EXPECT_EQ(std::count(text.begin() + std::ptrdiff_t(kept.size()), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("\"data\":\"after\"}\n", kept.size()), std::string::npos) << text;
    fs::remove_all(dir + ".old");
  }
}

TEST_F(StoreTest, ListingSummariesAndOrder) {
  auto store = open();
  ASSERT_TRUE(store);
  writeFile("zsh-1.jsonl", line("zsh-1", "2024-05-01T10:00:00Z", "start", "\"command\":\"/bin/zsh\"") +
                               line("zsh-1", "2024-05-01T10:00:02.5Z", "output", "\"data\":\"x\"") +
                               line("zsh-1", "2024-05-01T10:00:01Z", "output", "\"data\":\"y\""));
  // Same newest time: ascending id order.
  writeFile("b.jsonl", line("b", "2024-05-01T09:00:00Z", "output", "\"data\":\"x\""));
  writeFile("a.jsonl", line("a", "2024-05-01T09:00:00Z", "output", "\"data\":\"x\""));
  // No event time at all: the modification time counts.
  writeFile("notime.jsonl", "{\"type\":\"output\",\"data\":\"x\"}\n");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1500000000, 0}};  // 2017-07-14
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/notime.jsonl").c_str(), times, 0), 0);
  // The id inside the file wins over the file name; a title comes from the command.
  writeFile("session-0123.jsonl", line("a b", "2024-05-01T08:00:00Z", "start",
                                       "\"command\":\"  /usr/local/bin/fish/ \""));
  writeFile("notes.txt", "not a history");
  fs::create_directory(dir + "/sub.jsonl");

  auto list = store->List();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(ids(*list), (std::vector<std::string>{"zsh-1", "a", "b", "a b", "notime"}));
  const auto& zsh = (*list)[0];
  EXPECT_EQ(zsh.Title, "zsh");
  EXPECT_EQ(zsh.UpdatedAt, at("2024-05-01T10:00:02.5Z"));
  EXPECT_EQ(zsh.Bytes, std::int64_t(fs::file_size(dir + "/zsh-1.jsonl")));
  EXPECT_EQ((*list)[1].Title, "a");  // no command: the id
  EXPECT_EQ((*list)[3].Title, "fish");
  EXPECT_EQ((*list)[4].UpdatedAt, jsoncodec::Time(std::chrono::seconds(1500000000)));
  // An event time older than the file's modification time still wins.
  EXPECT_EQ((*list)[1].UpdatedAt, at("2024-05-01T09:00:00Z"));
}

TEST(HistoryNames, TitleFromCommand) {
  struct Case {
    std::string_view command, title;
  };
  for (const Case& c : {Case{"/bin/zsh", "zsh"}, Case{"zsh", "zsh"}, Case{" /opt/x/fish/ ", "fish"},
                        Case{"/", "/"}, Case{".", "."}, Case{"  ", ""}, Case{"a b/c d", "c d"}}) {
    EXPECT_EQ(sh::detail::titleFromCommand(c.command), c.title) << c.command;
  }
}

TEST(HistoryNames, PositiveEnvInt) {
  constexpr const char* kVar = "QS_TEST_POSITIVE_INT";
  struct Case {
    const char* value;
    std::int64_t want;
  };
  for (const Case& c : {Case{nullptr, 0}, Case{"", 0}, Case{"0", 0}, Case{"-5", 0}, Case{"word", 0},
                        Case{" 10 ", 10}, Case{"+7", 7}, Case{"7x", 0},
                        Case{"99999999999999999999", 0}, Case{"9223372036854775807", INT64_MAX}}) {
    if (c.value) ::setenv(kVar, c.value, 1); else ::unsetenv(kVar);
    EXPECT_EQ(sh::detail::positiveEnvInt64(kVar), c.want) << (c.value ? c.value : "unset");
    EXPECT_EQ(sh::detail::positiveEnvInt(kVar), c.want);
  }
  ::unsetenv(kVar);
}

TEST_F(StoreTest, LimitsComeFromTheEnvironment) {
  ::setenv("QUILLSTAR_PTY_HISTORY_MAX_SESSIONS", " 3 ", 1);
  ::setenv("QUILLSTAR_PTY_HISTORY_MAX_BYTES", "word", 1);
  auto s = sh::NewStore(dir);
  ::unsetenv("QUILLSTAR_PTY_HISTORY_MAX_SESSIONS");
  ::unsetenv("QUILLSTAR_PTY_HISTORY_MAX_BYTES");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->settings().maxSessions, 3);
  EXPECT_EQ((*s)->settings().maxTotalBytes, sh::kDefaultMaxTotalBytes);  // not a number
  EXPECT_EQ((*s)->settings().maxReadBytes, 16777216);
}

TEST_F(StoreTest, StoredBytesAreBoundedByDefault) {
  EXPECT_EQ(sh::kDefaultMaxTotalBytes, 1073741824);
  struct Case {
    const char* value;  // of QUILLSTAR_PTY_HISTORY_MAX_BYTES; null: unset
    std::int64_t want;
  };
  for (const Case& c : {Case{nullptr, sh::kDefaultMaxTotalBytes}, Case{"", sh::kDefaultMaxTotalBytes},
                        Case{"0", sh::kDefaultMaxTotalBytes}, Case{"-5", sh::kDefaultMaxTotalBytes},
                        Case{" 2048 ", 2048}, Case{"4294967296", 4294967296}}) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    ::unsetenv("QUILLSTAR_PTY_HISTORY_MAX_SESSIONS");
    if (c.value) ::setenv("QUILLSTAR_PTY_HISTORY_MAX_BYTES", c.value, 1);
    else ::unsetenv("QUILLSTAR_PTY_HISTORY_MAX_BYTES");
    auto s = sh::NewStore(dir);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->settings().maxTotalBytes, c.want);
    EXPECT_EQ((*s)->settings().maxSessions, 0);
  }
  ::unsetenv("QUILLSTAR_PTY_HISTORY_MAX_BYTES");
}

// With a limit in force, an append under it must not read the other
// histories: a broken file elsewhere (here a line over the line limit) then
// fails listings, but not the recording of live output.
TEST_F(StoreTest, AppendsUnderTheLimitReadNoOtherHistory) {
  auto store = open({.maxTotalBytes = 8 * 1024 * 1024});
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->AppendOutput("live", "first"));
  writeFile("broken.jsonl", std::string(sh::detail::kMaxLine + 10, 'x'));
  EXPECT_FALSE(store->List());  // the broken file fails a listing, as before
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(store->AppendOutput("live", "more"));
  // Crossing the limit reads the files again to choose which go.
  std::string piece(512 * 1024, 'y');
  std::error_code last;
  for (int i = 0; i < 20 && !last; ++i) last = store->AppendOutput("live", piece);
  EXPECT_EQ(last, sh::Errc::LineTooLong);
  // Without the broken file the oldest history goes once the bytes are over.
  fs::remove(dir + "/broken.jsonl");
  writeFile("old.jsonl", line("old", "2024-01-01T00:00:00Z", "output") + std::string(1024, '\n'));
  ASSERT_TRUE(store->List());  // counts the file added behind the store's back
  EXPECT_TRUE(fs::exists(dir + "/old.jsonl"));
  for (int i = 0; i < 20 && fs::exists(dir + "/old.jsonl"); ++i)
    ASSERT_FALSE(store->AppendOutput("live", piece));
  EXPECT_FALSE(fs::exists(dir + "/old.jsonl"));
  EXPECT_TRUE(fs::exists(dir + "/live.jsonl"));
}

TEST_F(StoreTest, PruningDropsTheLeastRecentlyUpdated) {
  {
    SCOPED_TRACE("by count, on listing and on append");
    auto store = open({.maxSessions = 2});
    ASSERT_TRUE(store);
    writeFile("old.jsonl", line("old", "2024-01-01T00:00:00Z", "output", "\"data\":\"x\""));
    writeFile("mid.jsonl", line("mid", "2024-01-02T00:00:00Z", "output", "\"data\":\"x\""));
    writeFile("new.jsonl", line("new", "2024-01-03T00:00:00Z", "output", "\"data\":\"x\""));
    auto list = store->List();
    ASSERT_TRUE(list);
    EXPECT_EQ(ids(*list), (std::vector<std::string>{"new", "mid"}));
    EXPECT_FALSE(fs::exists(dir + "/old.jsonl"));
    ASSERT_FALSE(store->AppendOutput("now", "x"));
    EXPECT_FALSE(fs::exists(dir + "/mid.jsonl"));
    EXPECT_TRUE(fs::exists(dir + "/new.jsonl"));
    fs::remove_all(dir);
  }
  {
    SCOPED_TRACE("equal times: the greater id goes");
    auto store = open({.maxSessions = 1});
    writeFile("b.jsonl", line("b", "2024-01-01T00:00:00Z", "output"));
    writeFile("a.jsonl", line("a", "2024-01-01T00:00:00Z", "output"));
    writeFile("notes.txt", "kept");
    auto list = store->List();
    ASSERT_TRUE(list);
    EXPECT_EQ(ids(*list), (std::vector<std::string>{"a"}));
    EXPECT_TRUE(fs::exists(dir + "/notes.txt"));
    fs::remove_all(dir);
  }
  {
    SCOPED_TRACE("by bytes: the newest stays even when over the limit alone");
    auto store = open({.maxTotalBytes = 100});
    std::string big = line("big", "2024-01-01T00:00:00Z", "output",
                           "\"data\":\"" + std::string(400, 'x') + "\"");
    writeFile("big.jsonl", big);
    auto list = store->List();
    ASSERT_TRUE(list);
    EXPECT_EQ(ids(*list), (std::vector<std::string>{"big"}));
    // Two files of 150 bytes together: the older one goes.
    fs::remove(dir + "/big.jsonl");
    std::string older = line("older", "2024-01-01T00:00:00Z", "output");
    std::string newer = line("newer", "2024-01-02T00:00:00Z", "output");
    ASSERT_LT(older.size(), 75u);
    ASSERT_LT(newer.size(), 75u);
    writeFile("older.jsonl", older + std::string(75 - older.size(), '\n'));
    writeFile("newer.jsonl", newer + std::string(75 - newer.size(), '\n'));
    list = store->List();
    ASSERT_TRUE(list);
    EXPECT_EQ(ids(*list), (std::vector<std::string>{"newer"}));
  }
}

TEST_F(StoreTest, TailReadKeepsTheLast16MiBAndDropsTheCutLine) {
  auto store = open();
  ASSERT_TRUE(store);
  constexpr std::int64_t kLimit = 16 * 1024 * 1024;
  // 20 MiB of numbered events of about 1 KiB each.
  std::string file;
  std::vector<std::pair<std::size_t, std::string>> events;  // line offset, data
  for (int i = 0; file.size() < 20u * 1024 * 1024; ++i) {
    std::string data = std::to_string(i) + ":" + std::string(1000, 'a' + i % 26);
    events.emplace_back(file.size(), data);
    file += line("big", "2024-01-01T00:00:00Z", "output", "\"data\":\"" + data + "\"");
  }
  writeFile("big.jsonl", file);
  std::size_t from = file.size() - std::size_t(kLimit);
  std::string want;
  for (const auto& [off, data] : events)
    if (off >= from) want += data;
  ASSERT_NE(file[from - 1], '\n');  // the cut falls inside a line

  auto out = store->ReadOutput("big");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->Truncated);
  EXPECT_EQ(out->Data.size(), want.size());
  EXPECT_TRUE(out->Data == want);

  // Exactly the limit: read whole, not truncated.
  std::string exact;
  std::size_t wantBytes = 0;
  std::string chunk(1000, 'z');
  std::string chunkLine = line("exact", "2024-01-01T00:00:00Z", "output", "\"data\":\"" + chunk + "\"");
  while (exact.size() + 2 * chunkLine.size() < std::size_t(kLimit)) {
    exact += chunkLine;
    wantBytes += chunk.size();
  }
  // A line with data is head plus the data plus its closing quote.
  std::string head = line("exact", "2024-01-01T00:00:00Z", "output", "\"data\":\"");
  std::string data(std::size_t(kLimit) - exact.size() - head.size() - 1, 'z');
  exact += line("exact", "2024-01-01T00:00:00Z", "output", "\"data\":\"" + data + "\"");
  wantBytes += data.size();
  ASSERT_EQ(exact.size(), std::size_t(kLimit));
  writeFile("exact.jsonl", exact);
  out = store->ReadOutput("exact");
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->Truncated);
  EXPECT_EQ(out->Data.size(), wantBytes);
}

TEST_F(StoreTest, TailThatStartsOnALineBoundaryKeepsThatLine) {
  std::string first = line("s", "2024-01-01T00:00:00Z", "output", "\"data\":\"one\"");
  std::string second = line("s", "2024-01-01T00:00:00Z", "output", "\"data\":\"two\"");
  std::string third = line("s", "2024-01-01T00:00:00Z", "output", "\"data\":\"three\"");
  auto store = open({.maxReadBytes = std::int64_t(second.size() + third.size())});
  ASSERT_TRUE(store);
  writeFile("s.jsonl", first + second + third);
  auto out = store->ReadOutput("s");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->Truncated);
  EXPECT_EQ(out->Data, "twothree");
}

TEST_F(StoreTest, LinesOverOneMiBFailTheRead) {
  auto store = open();
  ASSERT_TRUE(store);
  // A line of exactly 1 MiB, line feed included, is still read.
  std::string head = line("s", "2024-01-01T00:00:00Z", "output", "\"data\":\"");
  std::string fits(sh::detail::kMaxLine - head.size() - 1, 'f');
  std::string full = line("s", "2024-01-01T00:00:00Z", "output", "\"data\":\"" + fits + "\"");
  ASSERT_EQ(full.size(), sh::detail::kMaxLine);
  writeFile("s.jsonl", full);
  auto out = store->ReadOutput("s");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->Data, fits);
  ASSERT_TRUE(store->List());

  writeFile("s.jsonl", line("s", "2024-01-01T00:00:00Z", "output", "\"data\":\"" + fits + "x\""));
  EXPECT_EQ(store->ReadOutput("s").error(), sh::Errc::LineTooLong);
  EXPECT_EQ(store->List().error(), sh::Errc::LineTooLong);
  // An append that takes the files over a limit lists them all to choose
  // which go, and reports the failure too (after its own line was written).
  auto limited = open({.maxSessions = 1});
  EXPECT_EQ(limited->AppendOutput("other", "x"), sh::Errc::LineTooLong);
  EXPECT_EQ(store->ReadOutput("other")->Data, "x");
}

TEST_F(StoreTest, PartialAndGarbageLinesAreSkipped) {
  auto store = open();
  ASSERT_TRUE(store);
  writeFile("s.jsonl", line("s", "2024-01-01T00:00:00Z", "start", "\"command\":\"/bin/sh\"") +
                           "not json\n[1,2]\n\n" +
                           line("s", "2024-01-01T00:00:00Z", "output", "\"data\":5") +
                           line("s", "garbage", "output", "\"data\":\"bad-time\"") +
                           line("s", "2024-01-01T00:00:01Z", "output", "\"data\":\"kept\"") +
                           "{\"session_id\":\"s\",\"time\":\"2024-01-01T00:00:02Z\",\"type\":\"output\",\"da");
  auto list = store->List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Title, "sh");
  EXPECT_EQ((*list)[0].UpdatedAt, at("2024-01-01T00:00:01Z"));
  EXPECT_EQ(store->ReadOutput("s")->Data, "kept");

  // The next append after an interrupted one is not glued to the cut line.
  ASSERT_FALSE(store->AppendOutput("s", "+after"));
  EXPECT_EQ(store->ReadOutput("s")->Data, "kept+after");
}

TEST_F(StoreTest, IDThatLooksHashedDoesNotShareAFile) {
  const std::string hashedLooking = "session-" + sh::detail::fileName("a b").substr(8);
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->AppendStart("a b", "/bin/sh", "", 80, 24));
  ASSERT_FALSE(store->AppendOutput("a b", "one"));
  ASSERT_FALSE(store->AppendOutput(hashedLooking, "two"));
  EXPECT_EQ(store->ReadOutput("a b")->Data, "one");
  EXPECT_EQ(store->ReadOutput(hashedLooking)->Data, "two");
  auto list = store->List();
  ASSERT_TRUE(list);
  auto got = ids(*list);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a b", hashedLooking}));

  // Deleting either leaves the other.
  ASSERT_FALSE(store->Delete(hashedLooking));
  EXPECT_EQ(store->ReadOutput("a b")->Data, "one");
  ASSERT_FALSE(store->AppendOutput(hashedLooking, "three"));
  ASSERT_FALSE(store->Delete("a b"));
  EXPECT_EQ(store->ReadOutput(hashedLooking)->Data, "three");
  EXPECT_EQ(ids(*store->List()), std::vector<std::string>{hashedLooking});
}

TEST_F(StoreTest, DeletionRemovesOnlyHistories) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->AppendOutput("keep", "k"));
  ASSERT_FALSE(store->AppendOutput("a b", "gone"));
  writeFile("notes.txt", "n");
  fs::create_directory(dir + "/sub.jsonl");

  ASSERT_FALSE(store->Delete("a b"));  // a hashed id is found again
  EXPECT_EQ(store->ReadOutput("a b")->Data, "");
  EXPECT_EQ(store->ReadOutput("keep")->Data, "k");
  EXPECT_FALSE(store->Delete("never-written"));

  ASSERT_FALSE(store->AppendOutput("x", "x"));
  ASSERT_FALSE(store->DeleteAll());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"notes.txt", "sub.jsonl"}));
  EXPECT_TRUE(store->List()->empty());
}

TEST_F(StoreTest, MissingDirectoryIsRecreatedAndAFileInItsPlaceFails) {
  auto store = open();
  ASSERT_TRUE(store);
  using Op = std::function<std::error_code(sh::Store&)>;
  const std::vector<std::pair<std::string, Op>> ops = {
      {"append", [](sh::Store& s) { return s.AppendOutput("s", "x"); }},
      {"list",
       [](sh::Store& s) {
         auto l = s.List();
         return l ? std::error_code() : l.error();
       }},
      {"delete", [](sh::Store& s) { return s.Delete("s"); }},
      {"delete all", [](sh::Store& s) { return s.DeleteAll(); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    fs::remove_all(dir);
    EXPECT_FALSE(op(*store));
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    fs::remove_all(dir);
    std::ofstream(dir) << "a file";
    EXPECT_EQ(op(*store), std::errc::not_a_directory);
    EXPECT_TRUE(fs::is_regular_file(dir));
  }
  EXPECT_EQ(store->ReadOutput("s").error(), std::errc::not_a_directory);

  EXPECT_EQ(sh::NewStore("  \t").error(), sh::Errc::DirRequired);
  EXPECT_EQ(sh::make_error_code(sh::Errc::DirRequired).message(), "history dir is required");
  EXPECT_EQ(sh::NewStore(dir + "/below").error(), std::errc::not_a_directory);
}

}  // namespace
