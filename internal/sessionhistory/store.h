// Terminal history on disk: one file of JSON lines per session id, appended
// as output is read, listed, replayed and deleted. Nothing is kept in memory
// but the settings, so histories survive restarts and a running session can
// be read while it is written.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "jsoncodec/timefmt.h"

namespace sessionhistory {

enum class Errc {
  DirRequired = 1,   // "history dir is required"
  InvalidSessionID,  // "invalid session id"
  LineTooLong,       // a history line longer than the line limit
};
const std::error_category& category() noexcept;
inline std::error_code make_error_code(Errc e) noexcept { return {int(e), category()}; }

// One stored session, as listed.
struct Session {
  std::string SessionID;
  std::string Title;
  jsoncodec::Time UpdatedAt{};  // newest event time, else the file's modification time
  std::int64_t Bytes = 0;       // size of the file
};

// One line of a history file.
struct Event {
  std::string SessionID;
  jsoncodec::Time Time{};
  bool hasTime = false;  // false for an event without a time (or the zero time)
  std::string Type;      // "start" or "output"
  std::string Data;
  std::string Command;
  std::string Dir;
  std::uint16_t Cols = 0;
  std::uint16_t Rows = 0;
  bool Truncated = false;
};

// What ReadOutput returns.
struct Output {
  std::string SessionID;
  std::string Data;
  bool Truncated = false;  // only the tail of the file was read
};

// Most bytes of history kept over all files when QUILLSTAR_PTY_HISTORY_MAX_BYTES
// sets no other bound: an unwatched terminal can write hundreds of MiB a
// minute, and the disk must not fill with it. The least recently updated
// histories go first; the newest is kept whatever its size.
inline constexpr std::int64_t kDefaultMaxTotalBytes = std::int64_t(1) << 30;

// The store's limits, filled from the environment before options run.
struct Settings {
  std::int64_t maxReadBytes = 16 * 1024 * 1024;        // most bytes of one file read back
  std::int64_t maxSessions = 0;                        // most files kept; 0: no limit
  std::int64_t maxTotalBytes = kDefaultMaxTotalBytes;  // most bytes kept over all files; 0: no limit
};
using Option = std::function<void(Settings&)>;

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::error_code AppendStart(std::string_view sessionID, std::string_view command,
                              std::string_view dir, std::uint16_t cols, std::uint16_t rows);
  // Empty data is a no-op (no file is created).
  std::error_code AppendOutput(std::string_view sessionID, std::string_view data);
  // The concatenated "output" data of the file's last maxReadBytes; a
  // session never written gives empty output and no error.
  std::expected<Output, std::error_code> ReadOutput(std::string_view sessionID);
  // Newest first; equal times in ascending id order. Enforces the limits first.
  std::expected<std::vector<Session>, std::error_code> List();
  // A missing file is success.
  std::error_code Delete(std::string_view sessionID);
  // Removes every history file; other files and directories stay.
  std::error_code DeleteAll();

  const std::string& dir() const { return dir_; }
  const Settings& settings() const { return settings_; }

  // The file of a session id: inside the directory, or Errc::InvalidSessionID.
  std::expected<std::string, std::error_code> path(std::string_view sessionID) const;

 private:
  friend std::expected<std::unique_ptr<Store>, std::error_code> NewStore(std::string_view,
                                                                         std::vector<Option>);
  Store() = default;

  struct sessionFile {
    std::string name;
    Session session;
  };

  std::error_code append(std::string_view sessionID, Event ev);
  std::error_code ensureDir() const;
  std::expected<std::vector<sessionFile>, std::error_code> listSessionFilesLocked() const;
  // Deletes the least recently updated files while a limit is exceeded.
  // The files are counted afresh with recount (or when they never were),
  // else the count kept since the last one is used.
  std::error_code pruneLocked(bool recount);
  struct fileCount {
    std::int64_t files = 0;
    std::int64_t bytes = 0;
  };
  std::expected<fileCount, std::error_code> countFilesLocked() const;

  // Tells whether anything in the directory, or the directory itself,
  // changed since the last look: names created, deleted or moved, modes or
  // owners changed. Where the system offers no such watch, everything always
  // counts as changed.
  class changeWatch {
   public:
    changeWatch() = default;
    changeWatch(const changeWatch&) = delete;
    changeWatch& operator=(const changeWatch&) = delete;
    ~changeWatch();
    enum class state { quiet, changed, unwatched };
    // Starts (or renews) watching dir and forgets what happened so far.
    void arm(const std::string& dir);
    // quiet: armed, and nothing happened since arm(); changed: something did
    // (the watch must be armed again); unwatched: no watch is armed.
    state look();
    bool quiet() { return look() == state::quiet; }

   private:
    int fd_ = -1;
    int wd_ = -1;
    bool armed_ = false;  // watching, and nothing seen since arm()
  };

  std::string dir_;
  Settings settings_;
  std::mutex mu;  // serialises every file operation of the store, and guards wholeLines_
  // History files this store has itself ended with a whole line: they need
  // no check for a line cut short by an earlier crash before the next
  // append (two calls saved on every piece of terminal output).
  std::set<std::string> wholeLines_;
  // History files whose mode this store has checked (and set) since the
  // watch last saw a change, in a directory whose mode it has checked too:
  // an append to one of them while the watch stays quiet needs neither a
  // stat of the directory nor an fstat of the file (two calls saved on every
  // piece of terminal output). Emptied whenever the watch saw anything.
  std::set<std::string> checked_;
  changeWatch watch_;
  // The history files as last counted, plus what appends added since, so
  // that an append under the limits costs no directory scan: only when the
  // count shows a limit exceeded are the files read to choose which go.
  // Unknown (files < 0) until counted, and again after a deletion. Files
  // added behind the store's back count from the next listing on.
  fileCount counted_{-1, 0};
};

// Creates the directory (mode 0700) if needed; QUILLSTAR_PTY_HISTORY_MAX_SESSIONS
// and QUILLSTAR_PTY_HISTORY_MAX_BYTES set the limits. The bytes default to
// kDefaultMaxTotalBytes when that variable is unset or not a positive number;
// the number of sessions is not limited by default.
std::expected<std::unique_ptr<Store>, std::error_code> NewStore(std::string_view dir,
                                                               std::vector<Option> opts = {});

namespace detail {

// The file name stem of a session id: the id itself when it is plain
// (at most 128 letters, digits, "-", "_" or ".") and does not look like a
// hashed name, else "session-" and 32 hex digits of its SHA-256. Hashing the
// ids that look hashed keeps the mapping one to one: a literal
// "session-<hex>" can never land in the file of the id whose hash that is.
std::string fileName(std::string_view sessionID);
bool isPlainSessionID(std::string_view sessionID);
// "session-" and 32 hex digits, ignoring case: the form of a hashed name on
// a file system that ignores case too.
bool hasHashedForm(std::string_view sessionID);
std::string titleFromCommand(std::string_view command);
// The variable as a positive base-10 number, else 0.
std::int64_t positiveEnvInt(const char* name);
std::int64_t positiveEnvInt64(const char* name);

// One history line (without its line feed), and its parse; nullopt for a
// line that is not an event.
std::string encodeEvent(const Event& ev);
std::optional<Event> decodeEvent(std::string_view line);

// The summary of one history file, read completely; a line over the limit
// fails the call.
std::expected<Session, std::error_code> readSessionMetadata(int dirFd, const std::string& name,
                                                           const struct stat& info);

inline constexpr std::size_t kLineStart = 64 * 1024;    // first size of the line buffer
inline constexpr std::size_t kMaxLine = 1024 * 1024;    // longest line, line feed included

}  // namespace detail

}  // namespace sessionhistory

template <>
struct std::is_error_code_enum<sessionhistory::Errc> : std::true_type {};
