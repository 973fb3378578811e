// The file manager: listing, reading and atomically writing files, and the
// working-tree diff of one file of a git repository, all behind one path
// guard over a fixed set of allowed root directories. Errors are fixed codes
// only; no operating-system message or path is ever part of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "jsoncodec/writer.h"

namespace files {

// Each value's text is its own name, so the text can travel to a client.
enum class Errc {
  PathDenied = 1,   // "ERR_PATH_DENIED"
  InvalidPath,      // "ERR_INVALID_PATH"
  FileNotFound,     // "ERR_FILE_NOT_FOUND"
  NotFile,          // "ERR_NOT_FILE"
  NotDirectory,     // "ERR_NOT_DIRECTORY"
  WriteFailed,      // "ERR_WRITE_FAILED"
  FileTooLarge,     // "ERR_FILE_TOO_LARGE"
  GitDiffFailed,    // "ERR_GIT_DIFF_FAILED"
  DiffParseFailed,  // "ERR_DIFF_PARSE_FAILED"
};

const std::error_category& category() noexcept;
inline std::error_code make_error_code(Errc e) noexcept { return {static_cast<int>(e), category()}; }

// Largest file that may be read or written; exactly this many bytes is fine.
inline constexpr std::size_t kMaxFileSize = 10485760;
// Largest line of git output, its line feed included.
inline constexpr std::size_t kMaxDiffLine = 10485760;
// git is killed after this long: a diff of one file takes milliseconds, and
// a git that hangs (a lock, a slow filter, a stuck file system) must not
// hold the connection's request thread for good.
inline constexpr std::chrono::milliseconds kGitTimeout{30000};
// Most bytes of git output held: far beyond any diff a client can render,
// and the reply (about twice the output) still fits a few hundred MiB.
inline constexpr std::size_t kMaxGitOutput = 64 * 1024 * 1024;

// The bounds of one git run; tests set them small.
struct GitLimits {
  std::chrono::milliseconds timeout = kGitTimeout;  // beyond it: GitDiffFailed
  std::size_t maxOutput = kMaxGitOutput;            // beyond it: FileTooLarge
};

// Name prefix of a write's temporary file in the target's directory.
inline constexpr std::string_view kTempPrefix = ".quillstar-write-";

// One directory entry of a listing.
struct Entry {
  std::string Name;
  std::string Path;  // the listed path as the client wrote it (cleaned) joined with Name
  bool IsDir = false;  // a symbolic link is never a directory here
  std::int64_t Size = 0;  // the entry's own size; 0 when its details cannot be read
};

struct DiffLine {
  std::string Type;  // "context", "add" or "remove"
  std::string Content;
  std::int64_t LineNo = 0;
  std::int64_t OldLine = 0;  // 0 for "add"
  std::int64_t NewLine = 0;  // 0 for "remove"
};

struct Hunk {
  std::int64_t OldStart = 0;
  std::int64_t OldLines = 0;
  std::int64_t NewStart = 0;
  std::int64_t NewLines = 0;
  std::string Section;
  std::vector<DiffLine> Lines;
};

struct FileDiff {
  std::string File;
  std::string OldFile;
  std::string NewFile;
  std::vector<Hunk> Hunks;
};

// Both spellings of a path that exists: cleaned as written, and with every
// symbolic link resolved.
struct ResolvedPath {
  std::string cleaned;
  std::string resolved;
};

class Manager;
// closed: directories and files that stay out of reach whatever the roots
// say (the agent's own state: its keys, hashes and records), under the same
// two spellings as the roots; listing, reading and writing in them, or
// through a link into them, is PathDenied.
Manager NewManager(const std::vector<std::string>& roots,
                   const std::vector<std::string>& closed = {});

// The file that a write replaced, kept open past the rename. Dropping the
// last reference to a large file frees its blocks, which takes milliseconds;
// with this handle that happens when it is destroyed, after the caller has
// answered, instead of inside the rename.
class ReplacedFile {
 public:
  ReplacedFile() = default;
  ReplacedFile(const ReplacedFile&) = delete;
  ReplacedFile& operator=(const ReplacedFile&) = delete;
  ~ReplacedFile();
  bool held() const { return fd_ >= 0; }

 private:
  friend class Manager;
  friend class StreamWrite;
  int fd_ = -1;
};

// A regular file opened under the guard for reading in pieces, of any size.
class FileReader {
 public:
  FileReader(FileReader&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileReader& operator=(FileReader&&) = delete;
  FileReader(const FileReader&) = delete;
  ~FileReader();
  // Up to buf.size() bytes; 0 at the end of the file.
  std::expected<std::size_t, std::error_code> Read(std::span<char> buf);

 private:
  friend class Manager;
  explicit FileReader(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A file written in pieces: a temporary file beside the target, recorded as
// a write in flight, that Commit flushes and renames over the target. Until
// then the target is untouched; dropped without a successful Commit, the
// temporary file and its record go at once.
class StreamWrite {
 public:
  StreamWrite(StreamWrite&&) noexcept;
  StreamWrite& operator=(StreamWrite&&) noexcept;
  ~StreamWrite();
  // Appends bytes; WriteFailed (the temporary file is gone then) on error.
  std::error_code Append(std::string_view bytes);
  // Flushes, gives the file its mode, renames it over the target and makes
  // the rename durable. With replaced, the file it replaced stays open in
  // it. WriteFailed after a failed Append, or when a step fails (the
  // temporary file is gone then). Once.
  std::error_code Commit(ReplacedFile* replaced = nullptr);
  // Bytes appended so far.
  std::uint64_t Size() const;

 private:
  friend class Manager;
  struct state;
  explicit StreamWrite(std::unique_ptr<state> s);
  std::unique_ptr<state> s_;
};

// Immutable after construction, so any number of threads may share one.
class Manager {
 public:
  Manager() = default;  // no roots: every path is refused

  const std::vector<std::string>& allowedRoots() const { return allowedRoots_; }
  const std::vector<std::string>& closedAreas() const { return closedAreas_; }

  std::expected<std::vector<Entry>, std::error_code> ListDir(std::string_view path) const;
  std::expected<std::string, std::error_code> ReadFile(std::string_view path) const;
  // Replaces the file in one rename: readers see the old or the new content.
  // With replaced, the file it replaced stays open in it.
  std::error_code WriteFile(std::string_view path, std::string_view data,
                            ReplacedFile* replaced = nullptr) const;
  // The guard of ReadFile without its size limit, for a read in pieces.
  std::expected<FileReader, std::error_code> OpenForReading(std::string_view path) const;
  // The guard of WriteFile without its size limit, for a write in pieces. A
  // new file gets the mode open(2) gives a file created 0666 (the creation
  // mask applied), as any program of the user would make it; a file that
  // exists keeps its mode.
  std::expected<StreamWrite, std::error_code> BeginWrite(std::string_view path) const;
  // Uncommitted (working tree against index) changes of file in repo.
  // git is killed and the call fails when it runs past the time limit
  // (GitDiffFailed) or prints more than the output limit (FileTooLarge).
  std::expected<FileDiff, std::error_code> GitDiff(std::string_view repoPath,
                                                   std::string_view filePath) const;
  // Sets the bounds of git runs; only before the manager is shared.
  void SetGitLimits(GitLimits limits) { gitLimits_ = limits; }
  // Records every write in flight in dir (one small file each, removed when
  // the write ends), so that the temporary file of a write that the process
  // did not live to finish is found by RemoveInterruptedWrites at the next
  // start. Empty: no records. Only before the manager is shared.
  void SetWriteRecords(std::string dir) { writeRecords_ = std::move(dir); }

  // The guard, shared by the operations above. A path is allowed when it
  // lies within a root and within no closed area.
  bool isAllowed(std::string_view path) const;
  std::expected<ResolvedPath, std::error_code> resolveExisting(std::string_view path) const;
  // The requested file's lexical path relative to the resolved repository.
  std::expected<std::string, std::error_code> gitRelativePath(std::string_view repoCleaned,
                                                              std::string_view repoResolved,
                                                              std::string_view filePath) const;
  std::error_code ensureNoSymlinkEscape(const std::string& candidate,
                                        const std::string& repoRoot) const;

 private:
  friend Manager NewManager(const std::vector<std::string>& roots,
                            const std::vector<std::string>& closed);
  // The descriptor of a regular file that ReadFile may read, no larger than
  // maxSize.
  std::expected<int, std::error_code> openGuarded(std::string_view path,
                                                  std::uint64_t maxSize) const;
  // newFileMode: a new file's bits; none for open(2)'s default.
  std::expected<StreamWrite, std::error_code> beginWrite(std::string_view path,
                                                         std::optional<unsigned> newFileMode) const;
  std::vector<std::string> allowedRoots_;  // absolute, cleaned, no duplicates
  std::vector<std::string> closedAreas_;   // the same, for the areas refused inside the roots
  GitLimits gitLimits_;
  std::string writeRecords_;  // where writes in flight are recorded; empty: nowhere
};

// Removes the temporary files of the writes recorded in dir that never ended
// (their process was killed), then those records. A record whose write is
// still going on, in another process, stays. Only a regular file of this
// user with the name of the recorded write's temporary file is removed,
// never anything else. Returns how many temporary files were removed.
int RemoveInterruptedWrites(const std::string& dir);

// Guard helpers without state.
std::expected<std::string, std::error_code> cleanAbsolutePath(std::string_view path);
bool isWithinRoot(std::string_view root, std::string_view path);
// Cleaned and made absolute against the working directory; false for an
// empty root or one holding a NUL byte.
std::pair<std::string, bool> normalizeRoot(std::string_view root);
// Any file-system error as one of this package's values, by error number.
std::error_code sanitizePathError(std::error_code ec);

// Parses git's unified diff output for one file.
std::expected<FileDiff, std::error_code> ParseGitDiff(std::string_view filePath,
                                                      std::string_view text);
std::expected<Hunk, std::error_code> parseHunkHeader(std::string_view line);
struct HunkRange {
  std::int64_t start = 0;
  std::int64_t count = 0;
};
std::expected<HunkRange, std::error_code> parseHunkRange(std::string_view field, char prefix);
std::string cleanDiffFile(std::string_view text);

// Wire encodings of the results.
void WriteJSON(jsoncodec::Writer& w, const Entry& e);
void WriteJSON(jsoncodec::Writer& w, const std::vector<Entry>& entries);  // [] when empty
void WriteJSON(jsoncodec::Writer& w, const DiffLine& l);
void WriteJSON(jsoncodec::Writer& w, const Hunk& h);
void WriteJSON(jsoncodec::Writer& w, const FileDiff& d);

}  // namespace files

template <>
struct std::is_error_code_enum<files::Errc> : std::true_type {};
