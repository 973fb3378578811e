#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "base/fsutil.h"
#include "config/config.h"
#include "files/detail.h"
#include "files/files.h"


namespace files {

namespace {

using detail::Fd;
using detail::retryEINTR;

bool climbsOut(std::string_view rel) { return rel == "." || rel == ".." || rel.starts_with("../"); }

// The child's environment: the agent's own without its secrets, with
// pathspecs taken literally, so a requested name such as "*.c" or ":(top)"
// names one file and cannot widen the diff to other files of the repository.
std::vector<std::string> gitEnvironment() {
  constexpr std::string_view kLiteral = "GIT_LITERAL_PATHSPECS=";
  std::vector<std::string> env = config::ChildEnvironment();
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(kLiteral); });
  env.emplace_back(std::string(kLiteral) + "1");
  return env;
}

using steadyClock = std::chrono::steady_clock;

// Milliseconds left until deadline for poll(), at least 0.
int msUntil(steadyClock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steadyClock::now()).count();
  return int(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// Waits until fd is readable or the deadline has passed; false on time-out.
bool waitReadable(int fd, steadyClock::time_point deadline) {
  for (;;) {
    int timeout = msUntil(deadline);
    struct pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the read report it
    if (n == 0 && timeout == 0) return false;
  }
}

// Runs git (found on the search path) with args, no shell involved; returns
// its standard output when it exits with status 0 within the limits.
// Standard input and error are /dev/null, and git starts with no other
// descriptor of the agent. It runs in a process group of its own, so that
// killing it at a limit also ends whatever it started.
std::expected<std::string, std::error_code> runGit(const std::vector<std::string>& args,
                                                   const GitLimits& limits) {
  const auto failed = std::unexpected(make_error_code(Errc::GitDiffFailed));
  const auto deadline = steadyClock::now() + limits.timeout;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return failed;
  Fd readEnd(p[0]), writeEnd(p[1]);

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStore = gitEnvironment();
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (::posix_spawn_file_actions_init(&fa) != 0) return failed;
  if (::posix_spawnattr_init(&attr) != 0) {
    ::posix_spawn_file_actions_destroy(&fa);
    return failed;
  }
  // The agent may ignore or block signals (a broken pipe, for one); git
  // starts with the defaults.
  sigset_t none, pipeOnly;
  sigemptyset(&none);
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  bool setup = ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0) == 0 &&
               ::posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 1) == 0 &&
               ::posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0) == 0 &&
               ::posix_spawn_file_actions_addclosefrom_np(&fa, 3) == 0 &&
               ::posix_spawnattr_setsigmask(&attr, &none) == 0 &&
               ::posix_spawnattr_setsigdefault(&attr, &pipeOnly) == 0 &&
               ::posix_spawnattr_setpgroup(&attr, 0) == 0 &&
               ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                     POSIX_SPAWN_SETPGROUP) == 0;
  pid_t pid = -1;
  int rc = setup ? ::posix_spawnp(&pid, "git", &fa, &attr, argv.data(), envp.data()) : -1;
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  writeEnd.reset();  // only the child writes now, so its exit ends our reads
  if (rc != 0) return failed;
  // Tells when git has ended without blocking, so that a git that closed
  // its output and hangs is bounded too.
  Fd exited(int(::syscall(SYS_pidfd_open, pid, 0)));

  std::string out;
  bool readOK = true, timedOut = false, tooLarge = false;
  char buf[65536];
  for (;;) {
    if (!waitReadable(readEnd.get(), deadline)) {
      timedOut = true;
      break;
    }
    ssize_t n = retryEINTR([&] { return ::read(readEnd.get(), buf, sizeof buf); });
    if (n < 0) {
      readOK = false;
      break;
    }
    if (n == 0) break;
    if (out.size() + std::size_t(n) > limits.maxOutput) {
      tooLarge = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  readEnd.reset();  // a child still writing gets a broken pipe and ends
  if (!timedOut && exited.get() >= 0 && !waitReadable(exited.get(), deadline)) timedOut = true;
  // git is not reaped yet, so its group is still its own to signal.
  if (timedOut || tooLarge) ::kill(-pid, SIGKILL);

  int status = 0;
  if (retryEINTR([&] { return ::waitpid(pid, &status, 0); }) != pid) return failed;
  if (tooLarge) return std::unexpected(make_error_code(Errc::FileTooLarge));
  if (timedOut || !readOK || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return failed;
  return out;
}

}  // namespace

std::error_code Manager::ensureNoSymlinkEscape(const std::string& candidate,
                                               const std::string& repoRoot) const {
  auto inside = [&](const std::string& p) -> std::error_code {
    if (!isAllowed(p) || !isWithinRoot(repoRoot, p)) return Errc::PathDenied;
    return {};
  };
  auto resolved = detail::realPath(candidate);
  if (resolved) return inside(*resolved);
  if (resolved.error() != std::errc::no_such_file_or_directory)
    return sanitizePathError(resolved.error());
  // Deleted in the working tree: its directory must still stay inside.
  auto parent = detail::realPath(base::dirName(candidate));
  if (!parent) return sanitizePathError(parent.error());
  return inside(*parent);
}

std::expected<std::string, std::error_code> Manager::gitRelativePath(
    std::string_view repoCleaned, std::string_view repoResolved, std::string_view filePath) const {
  const auto denied = std::unexpected(make_error_code(Errc::PathDenied));
  if (filePath.empty() || filePath.find('\0') != std::string_view::npos)
    return std::unexpected(make_error_code(Errc::InvalidPath));
  std::string file = base::cleanPath(filePath);
  std::string candidate;
  if (file.front() == '/') {
    if (isWithinRoot(repoCleaned, file)) {
      // Written through the repository's own spelling: re-base onto the
      // resolved repository.
      auto rel = detail::relPath(base::cleanPath(repoCleaned), file);
      if (!rel) return denied;
      candidate = base::joinPath(repoResolved, *rel);
    } else {
      candidate = file;
    }
  } else {
    if (climbsOut(file)) return denied;
    candidate = base::joinPath(repoResolved, file);
  }
  if (!isWithinRoot(repoResolved, candidate) || !isAllowed(candidate)) return denied;
  if (auto ec = ensureNoSymlinkEscape(candidate, std::string(repoResolved)))
    return std::unexpected(ec);
  auto rel = detail::relPath(base::cleanPath(repoResolved), candidate);
  if (!rel || climbsOut(*rel)) return denied;
  return *rel;
}

std::expected<FileDiff, std::error_code> Manager::GitDiff(std::string_view repoPath,
                                                          std::string_view filePath) const {
  auto repo = resolveExisting(repoPath);
  if (!repo) return std::unexpected(repo.error());
  struct stat st;
  if (::stat(repo->resolved.c_str(), &st) != 0)
    return std::unexpected(sanitizePathError(base::lastErr()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(make_error_code(Errc::NotDirectory));
  auto rel = gitRelativePath(repo->cleaned, repo->resolved, filePath);
  if (!rel) return std::unexpected(rel.error());
  auto out = runGit({"git", "-C", repo->resolved, "diff", "--no-color", "--no-ext-diff",
                     "--unified=3", "--", *rel},
                    gitLimits_);
  if (!out) return std::unexpected(out.error());
  return ParseGitDiff(*rel, *out);
}

}  // namespace files
