// A terminal history file as the agent reads it back (PTY_HISTORY and
// PTY_LIST): the input is the file. Its lines are also checked one by one:
// an event read, written and read again is the same event.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "fuzz_check.h"
#include "sessionhistory/store.h"

namespace {

namespace sh = sessionhistory;

// Small enough that inputs of a few KiB are read from the middle of a line.
constexpr std::int64_t kReadLimit = 1024;
constexpr std::string_view kSessionID = "fuzz";

std::unique_ptr<sh::Store> store;
std::string historyPath;

bool sameEvent(const sh::Event& a, const sh::Event& b) {
  return a.SessionID == b.SessionID && a.hasTime == b.hasTime && (!a.hasTime || a.Time == b.Time) &&
         a.Type == b.Type && a.Data == b.Data && a.Command == b.Command && a.Dir == b.Dir &&
         a.Cols == b.Cols && a.Rows == b.Rows && a.Truncated == b.Truncated;
}

// The output a reader of the whole file would give, split by hand: the
// concatenated data of its "output" events, from the first whole line of its
// last kReadLimit bytes.
std::string expectedOutput(std::string_view file, bool& truncated) {
  truncated = std::int64_t(file.size()) > kReadLimit;
  std::size_t from = 0;
  if (truncated) {
    from = file.size() - std::size_t(kReadLimit);
    if (file[from - 1] != '\n') {
      auto nl = file.find('\n', from);
      from = nl == std::string_view::npos ? file.size() : nl + 1;
    }
  }
  std::string out;
  while (from < file.size()) {
    auto nl = file.find('\n', from);
    std::string_view line = file.substr(from, nl == std::string_view::npos ? nl : nl - from);
    from = nl == std::string_view::npos ? file.size() : nl + 1;
    if (auto ev = sh::detail::decodeEvent(line); ev && ev->Type == "output") out += ev->Data;
  }
  return out;
}

void checkLine(std::string_view line) {
  auto ev = sh::detail::decodeEvent(line);
  if (!ev) return;
  FUZZ_CHECK(base::validUTF8(ev->Data) && base::validUTF8(ev->Command));
  auto again = sh::detail::decodeEvent(sh::detail::encodeEvent(*ev));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(sameEvent(*ev, *again));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillstar-fuzz-history-XXXXXX";
  if (!::mkdtemp(dir.data())) return 1;
  auto made = sh::NewStore(dir, {[](sh::Settings& s) {
                             s.maxReadBytes = kReadLimit;
                             s.maxSessions = 0;
                             s.maxTotalBytes = 0;
                           }});
  if (!made) return 1;
  store = std::move(*made);
  historyPath = *store->path(kSessionID);
  std::atexit([] {
    ::unlink(historyPath.c_str());
    ::rmdir(store->dir().c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view file(reinterpret_cast<const char*>(bytes), size);
  for (std::size_t pos = 0; pos < file.size();) {
    auto nl = file.find('\n', pos);
    checkLine(file.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
    pos = nl == std::string_view::npos ? file.size() : nl + 1;
  }

  // A new file each time: ext4 flushes a file that was truncated and
  // written again when it is closed, which cost 50 ms an input.
  ::unlink(historyPath.c_str());
  int fd = ::open(historyPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::write(fd, file.data(), file.size()) == ssize_t(file.size()));
  ::close(fd);

  auto out = store->ReadOutput(kSessionID);
  FUZZ_CHECK(out.has_value());
  bool truncated = false;
  FUZZ_CHECK(out->Data == expectedOutput(file, truncated));
  FUZZ_CHECK(out->Truncated == truncated);

  auto list = store->List();
  FUZZ_CHECK(list.has_value() && list->size() == 1);
  FUZZ_CHECK((*list)[0].Bytes == std::int64_t(file.size()));
  FUZZ_CHECK(!(*list)[0].SessionID.empty() && !(*list)[0].Title.empty());
  return 0;
}
