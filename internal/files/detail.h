// Helpers shared by the package's sources; not for other packages.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace files::detail {

// Owns one descriptor and closes it once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Flags that open a directory only to look things up in it, which needs no
// read permission where the system can express that.
#if defined(O_PATH)
inline constexpr int kSearchDir = O_PATH | O_DIRECTORY;
#elif defined(O_SEARCH)
inline constexpr int kSearchDir = O_SEARCH | O_DIRECTORY;
#else
inline constexpr int kSearchDir = O_RDONLY | O_DIRECTORY;
#endif

// Flags that open a file only to hold on to it: no read permission needed,
// and a pipe swapped in cannot block the open.
#if defined(O_PATH)
inline constexpr int kHoldFile = O_PATH | O_NOFOLLOW | O_CLOEXEC;
#else
inline constexpr int kHoldFile = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
#endif

// Runs a system call again while it fails with EINTR.
template <class F>
auto retryEINTR(F f) {
  for (;;) {
    auto r = f();
    if (!(r < 0 && errno == EINTR)) return r;
  }
}

// The lexical path from base to target, both cleaned and absolute; nullopt
// when only one of them is absolute.
std::optional<std::string> relPath(std::string_view base, std::string_view target);

// The path with every symbolic link resolved (the path must exist).
std::expected<std::string, std::error_code> realPath(const std::string& path);

// Opens an absolute path whose links are already resolved one element at a
// time from "/", following no symbolic link in any element: a link swapped
// in after resolving fails instead of leading elsewhere. Directories on the
// way are opened for search only; the last element gets lastFlags.
std::expected<Fd, std::error_code> openNoFollow(std::string_view resolved, int lastFlags);

// The last element of a cleaned absolute path ("" for "/").
std::string_view baseName(std::string_view cleaned);

// The record of one write in flight: a file in the records directory named
// after the random part of the write's temporary file, holding the
// directory that file is made in and a line feed. It is locked while the
// write goes on, so that another process cleaning up leaves it alone, and
// removed when the write has ended.
class WriteRecord {
 public:
  WriteRecord() = default;
  WriteRecord(const WriteRecord&) = delete;
  WriteRecord& operator=(const WriteRecord&) = delete;
  ~WriteRecord() { Drop(); }
  // Records a temporary file named kTempPrefix + random in parent (a path
  // without links). False when no record could be made.
  bool Make(const std::string& dir, std::string_view random, std::string_view parent);
  // The write has ended: the record goes.
  void Drop();
  // Leaves the record behind, as a process killed mid-write does.
  void Abandon();

 private:
  std::string path_;
  Fd fd_;
};

}  // namespace files::detail
