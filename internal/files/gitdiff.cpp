#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fsutil.h"
#include "files/detail.h"
#include "files/files.h"

extern char** environ;

namespace files {

namespace {

using detail::Fd;
using detail::retryEINTR;

bool climbsOut(std::string_view rel) { return rel == "." || rel == ".." || rel.starts_with("../"); }

// The child's environment: the agent's own, with pathspecs taken literally,
// so a requested name such as "*.c" or ":(top)" names one file and cannot
// widen the diff to other files of the repository.
std::vector<std::string> gitEnvironment() {
  constexpr std::string_view kLiteral = "GIT_LITERAL_PATHSPECS=";
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with(kLiteral)) env.emplace_back(*e);
  env.emplace_back(std::string(kLiteral) + "1");
  return env;
}

// Runs git (found on the search path) with args, no shell involved; returns
// its standard output when it exits with status 0. Standard input and error
// are /dev/null.
std::expected<std::string, std::error_code> runGit(const std::vector<std::string>& args) {
  const auto failed = std::unexpected(make_error_code(Errc::GitDiffFailed));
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
               ::posix_spawnattr_setsigmask(&attr, &none) == 0 &&
               ::posix_spawnattr_setsigdefault(&attr, &pipeOnly) == 0 &&
               ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  pid_t pid = -1;
  int rc = setup ? ::posix_spawnp(&pid, "git", &fa, &attr, argv.data(), envp.data()) : -1;
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  writeEnd.reset();  // only the child writes now, so its exit ends our reads
  if (rc != 0) return failed;

  std::string out;
  bool readOK = true;
  char buf[65536];
  for (;;) {
    ssize_t n = retryEINTR([&] { return ::read(readEnd.get(), buf, sizeof buf); });
    if (n < 0) {
      readOK = false;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  readEnd.reset();  // a child still writing gets a broken pipe and ends

  int status = 0;
  if (retryEINTR([&] { return ::waitpid(pid, &status, 0); }) != pid) return failed;
  if (!readOK || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return failed;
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
                     "--unified=3", "--", *rel});
  if (!out) return std::unexpected(out.error());
  return ParseGitDiff(*rel, *out);
}

}  // namespace files
