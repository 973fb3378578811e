// quillstar-pin: sets the PIN that the agent checks at log-in. It reads the
// new PIN (twice, without echo, on a terminal; once from standard input
// otherwise) and stores its bcrypt hash where the agent looks for it.
#include <crypt.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/fsutil.h"
#include "base/strings.h"
#include "version/version.h"

namespace {

using base::trimSpace;

// bcrypt looks at no more than this many bytes of a password.
constexpr std::size_t kMaxPINBytes = 72;
// Cost 12: about a quarter of a second per check on current hardware.
constexpr unsigned long kBcryptCost = 12;

void wipe(std::string& s) {
  explicit_bzero(s.data(), s.size());
  s.clear();
}

void say(std::string_view msg) {
  std::string line = "quillstar-pin: " + std::string(msg) + "\n";
  (void)base::writeAll(STDERR_FILENO, line);
}

// The terminal settings to put back if a signal arrives while echo is off.
struct termios savedTerm;
volatile sig_atomic_t echoOff = 0;

void restoreAndReraise(int sig) {
  if (echoOff) tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerm);
  signal(sig, SIG_DFL);
  raise(sig);
}

// One line from fd without its line feed (empty at end of input); nothing on
// a read error. Reads byte by byte so nothing after the line is consumed.
std::optional<std::string> readLine(int fd) {
  std::string line;
  while (line.size() < 64 * 1024) {  // absurdly long input is refused later by the length rule
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0 || c == '\n') break;
    line += c;
  }
  return line;
}

// Prompts on the terminal and reads one line with echo switched off. Echo
// goes off before the prompt shows, so nothing typed after it is echoed.
std::optional<std::string> readHidden(const char* prompt) {
  struct termios t;
  if (tcgetattr(STDIN_FILENO, &t) != 0) return std::nullopt;
  savedTerm = t;
  t.c_lflag &= ~tcflag_t(ECHO);
  t.c_lflag |= ECHONL;
  echoOff = 1;
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) != 0) {
    echoOff = 0;
    return std::nullopt;
  }
  (void)base::writeAll(STDERR_FILENO, prompt);
  auto line = readLine(STDIN_FILENO);
  tcsetattr(STDIN_FILENO, TCSANOW, &savedTerm);
  echoOff = 0;
  return line;
}

// Where the agent reads the hash: QUILLSTAR_PIN_HASH_FILE, else ~/.quillstar/pin.hash.
// Returns the path and whether it is the default state directory.
std::pair<std::string, bool> hashPath() {
  if (const char* p = std::getenv("QUILLSTAR_PIN_HASH_FILE"); p && *p) return {p, false};
  std::string home = base::homeDir();
  if (home.empty()) return {"", true};
  return {base::joinPath(home, ".quillstar/pin.hash"), true};
}

std::optional<std::string> bcryptHash(const std::string& pin) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes passed: libxcrypt takes them from the system's secure source.
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, salt, sizeof salt) == nullptr) return std::nullopt;
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(pin.c_str(), salt, data.get(), sizeof(crypt_data));
  std::optional<std::string> hash;
  if (out != nullptr && std::string_view(out).starts_with("$2b$")) hash = out;
  explicit_bzero(data.get(), sizeof(crypt_data));
  return hash;
}

int run() {
  const bool tty = isatty(STDIN_FILENO) == 1;
  std::string pin;
  if (tty) {
    struct sigaction sa {};
    sa.sa_handler = restoreAndReraise;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
    auto first = readHidden("New PIN: ");
    if (!first) {
      say("could not read the PIN from the terminal");
      return 1;
    }
    auto second = readHidden("Repeat the PIN: ");
    if (!second) {
      wipe(*first);
      say("could not read the PIN from the terminal");
      return 1;
    }
    bool same = *first == *second;
    wipe(*second);
    if (!same) {
      wipe(*first);
      say("the two PINs do not match; nothing was changed");
      return 1;
    }
    pin = std::move(*first);
  } else {
    auto line = readLine(STDIN_FILENO);
    if (line) pin = std::move(*line);
  }

  // The agent trims what the client sends before checking it, so the stored
  // hash is of the trimmed PIN.
  std::string trimmed(trimSpace(pin));
  wipe(pin);
  if (trimmed.empty()) {
    say("the PIN must not be empty; nothing was changed");
    return 1;
  }
  if (trimmed.find('\0') != std::string::npos) {
    wipe(trimmed);
    say("the PIN must not contain a NUL byte; nothing was changed");
    return 1;
  }
  if (trimmed.size() > kMaxPINBytes) {
    wipe(trimmed);
    say("the PIN must be at most 72 bytes long; nothing was changed");
    return 1;
  }

  auto [path, isDefault] = hashPath();
  if (path.empty()) {
    wipe(trimmed);
    say("HOME is not set and QUILLSTAR_PIN_HASH_FILE is empty: nowhere to store the PIN hash");
    return 1;
  }

  auto hash = bcryptHash(trimmed);
  wipe(trimmed);
  if (!hash) {
    say("could not compute the bcrypt hash");
    return 1;
  }

  // The agent's state directory is private (0700). A directory named by
  // QUILLSTAR_PIN_HASH_FILE is created private when missing, but an existing
  // one (which may be shared, like /tmp) keeps its mode.
  const std::string dir = base::dirName(path);
  struct stat st;
  std::error_code ec;
  if (isDefault || ::stat(dir.c_str(), &st) != 0) ec = base::ensureDirMode(dir, 0700);
  if (!ec) ec = base::atomicWriteFile(path, *hash + "\n", 0600);
  wipe(*hash);
  if (ec) {
    say("could not write " + path + ": " + ec.message());
    return 1;
  }
  say("PIN hash written to " + path + ".");
  say("A running quillstar-server reads the PIN hash only when it starts: restart it to use the new PIN.");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--version") return version::Print("quillstar-pin");
  try {
    return run();
  } catch (...) {
    say("unexpected failure");
    return 1;
  }
}
