#include "exec/loginpath.h"

#include <sys/wait.h>

#include <mutex>
#include <string_view>

#include "base/fsutil.h"
#include "config/config.h"
#include "exec/clientenv.h"
#include "proc/process.h"

namespace exec {

namespace {

// Printed before the answer, so that whatever the login files print to
// standard output is told apart from it.
constexpr std::string_view kMark = "quillstar-login-path:";

// A login shell that takes longer than this is not waited for: the command
// runs with the agent's PATH instead of stalling its connection.
constexpr auto kAskTimeout = std::chrono::milliseconds(5000);

}  // namespace

std::string AskLoginPath(const std::string& shell, const std::string& home,
                         std::chrono::milliseconds timeout) {
  proc::Spec spec;
  spec.program = shell;
  spec.searchPath = true;
  // printenv, not "$PATH": the same in every shell's syntax; by its path,
  // since the PATH asked for may not hold its folder.
  spec.argv = {shell, "-l", "-c", "echo " + std::string(kMark) + "; /usr/bin/printenv PATH"};
  spec.env = MergeEnv(config::ChildEnvironment(), {"HOME=" + home});
  spec.dir = home;
  spec.newSession = true;  // no terminal to open; a kill at the limit ends all it started
  auto run = proc::Capture(std::move(spec), timeout, 1 << 20);
  if (!run || !WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0) return {};
  auto at = run->out.rfind(kMark);
  if (at == std::string::npos) return {};
  std::string_view rest = std::string_view(run->out).substr(at + kMark.size());
  if (rest.starts_with('\n')) rest.remove_prefix(1);
  while (rest.ends_with('\n')) rest.remove_suffix(1);
  // One line naming at least one absolute directory.
  if (rest.empty() || rest.find('\n') != std::string_view::npos ||
      rest.find('/') == std::string_view::npos)
    return {};
  return std::string(rest);
}

std::optional<std::string> LoginPath(std::chrono::seconds maxAge) {
  struct cached {
    std::string path;
    std::chrono::steady_clock::time_point at;
    bool asked = false;
  };
  static std::mutex cacheMu;  // guards cache
  static cached cache;
  auto now = std::chrono::steady_clock::now();
  {
    std::scoped_lock lock(cacheMu);
    if (cache.asked && now - cache.at < maxAge)
      return cache.path.empty() ? std::nullopt : std::optional(cache.path);
  }
  // Asked without the lock: two commands at once may both ask; both answers
  // are the same login's.
  std::string path = AskLoginPath(config::defaultShell(), base::homeDir(), kAskTimeout);
  std::scoped_lock lock(cacheMu);
  cache = {path, now, true};
  return path.empty() ? std::nullopt : std::optional(path);
}

}  // namespace exec
