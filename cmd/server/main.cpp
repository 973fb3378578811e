// quillstar-server: start-up of the agent.
#include <getopt.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "base/fsutil.h"
#include "base/logline.h"
#include "base/strings.h"
#include "config/config.h"
#include "server/desktop_server.h"
#include "server/pairing.h"
#include "version/version.h"

namespace {

[[noreturn]] void fatal(const std::string& line) {
  base::logLine(line);
  std::exit(1);
}

// Every connection, terminal and running command holds descriptors; the soft
// limit a login session starts with (as low as 256) would run out long before
// memory does. The hard limit is what the system allows this user.
void raiseDescriptorLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur >= l.rlim_max) return;
  rlim_t soft = l.rlim_cur;
  l.rlim_cur = l.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &l) == 0) return;
  // Some systems refuse an unlimited soft limit; this many is plenty.
  l.rlim_cur = std::max<rlim_t>(soft, 65536);
  if (::setrlimit(RLIMIT_NOFILE, &l) != 0)
    base::logLine("WARNING: could not raise the open file limit: " + std::string(std::strerror(errno)));
}

// The PIN hash file: QUILLSTAR_PIN_HASH_FILE, else pin.hash in the state
// directory.
std::string pinHashPath() {
  if (const char* p = std::getenv("QUILLSTAR_PIN_HASH_FILE"); p && *p) return p;
  return config::defaultStatePath("pin.hash");
}

// Reads the PIN hash file; empty (with a warning) when it cannot be read.
std::string loadPINHash() {
  auto content = base::readFile(pinHashPath());
  if (!content) {
    base::logLine("WARNING: no PIN hash file found; run PIN setup before password login");
    return {};
  }
  return std::string(base::trimSpace(*content));
}

// The allocator's pools; see main.
constexpr int kArenas = 1;

void usage(const char* prog) {
  std::fprintf(stderr,
               "Usage of %s:\n  -print-pairing\n    \tprint the pairing payload as one line of "
               "JSON and exit\n"
               "  -print-qr\n    \tprint QR pairing payload and exit\n"
               "  -version\n    \tprint the version and exit\n",
               prog);
}

}  // namespace

int main(int argc, char** argv) {
  // Replies of up to 16 MiB (a file, a terminal's history) are built in
  // buffers of their size. Served from fresh mappings, every one of them
  // page-faults its way in and is unmapped again on release, which costs
  // more than building the reply; keeping such buffers in the heap lets the
  // next large reply reuse memory that is already there.
  ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
  // Every thread that ever ran (one per connection, command and terminal)
  // would otherwise get a pool of its own, up to eight per core, each
  // keeping its high-water mark. One pool: its free memory is all given
  // back by the server's periodic trim (trimInterval), which cannot shrink
  // the top of a thread's pool, and the threads that allocate at once are
  // few (the I/O thread and the busy connections).
  ::mallopt(M_ARENA_MAX, kArenas);
  raiseDescriptorLimit();
  // The command line: one flag, with one or two leading dashes.
  bool printQR = false;
  bool printPairing = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") break;
    if (!a.starts_with("-") || a == "-") break;  // the first non-flag ends the flags
    if (a == "-print-qr" || a == "--print-qr" || a == "-print-qr=true" ||
        a == "--print-qr=true") {
      printQR = true;
      continue;
    }
    if (a == "-print-qr=false" || a == "--print-qr=false") {
      printQR = false;
      continue;
    }
    if (a == "-print-pairing" || a == "--print-pairing" || a == "-print-pairing=true" ||
        a == "--print-pairing=true") {
      printPairing = true;
      continue;
    }
    if (a == "-print-pairing=false" || a == "--print-pairing=false") {
      printPairing = false;
      continue;
    }
    if (a == "-version" || a == "--version") return version::Print("quillstar-server");
    if (a == "-h" || a == "-help" || a == "--help" || a == "--h") {
      usage(argv[0]);
      return 0;
    }
    std::fprintf(stderr, "flag provided but not defined: %s\n", argv[i]);
    usage(argv[0]);
    return 2;
  }

  // Settings come from the environment only.
  config::Config cfg = config::Load();
  // A listen address that is not one would otherwise only fail at the
  // listen, after the key pair and the state files have been touched.
  std::string listenAt = ":" + cfg.Port;  // how the log names the address
  if (!cfg.ListenAddress.empty()) {
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(cfg.ListenAddress, ec);
    if (ec)
      fatal("QUILLSTAR_LISTEN_ADDRESS: not an IPv4 or IPv6 address: \"" + cfg.ListenAddress + "\"");
    listenAt = addr.is_v6() ? "[" + cfg.ListenAddress + "]:" + cfg.Port
                            : cfg.ListenAddress + ":" + cfg.Port;
  }

  // The long-lived key pair of encrypted frames, made at the first start.
  auto keyPair = crypto::LoadOrCreateKeyPair(config::defaultStatePath("keypair.json"));
  if (!keyPair) fatal("crypto keypair: " + keyPair.error().message());

  // The pairing prints need only the settings and the key: print and leave.
  // A refused payload says which setting it lacks: typed over ssh, the
  // command has none of config.env's settings unless the shell exports them.
  if (printPairing) {
    if (auto ec = server::printPairingJSON(*keyPair, cfg)) {
      std::string missing = server::missingPairingSettings(cfg);
      fatal(missing.empty() ? ec.message() : ec.message() + ": " + missing);
    }
    return 0;
  }
  if (printQR) {
    if (auto ec = server::printPairingQR(*keyPair, cfg)) {
      if (std::string missing = server::missingPairingSettings(cfg); !missing.empty())
        base::logLine(missing);
      fatal(ec.message());
    }
    return 0;
  }

  // PIN checks and session tokens signed with the configured secret; a
  // revoked token stays revoked across restarts.
  auto authn =
      auth::New(cfg.JWTSecret, cfg.DeviceID,
                {auth::WithRevocationFile(config::defaultStatePath("revoked-tokens.json"))});
  if (!authn) fatal("auth init: " + authn.error().message());
  if (auto ec = (*authn)->LoadRevocations())
    base::logLine("WARNING: failed to load token revocations: " + ec.message());

  // Failed PIN logins per device; a lock survives a restart.
  auto limiter = std::make_shared<auth::RateLimiter>(config::defaultStatePath("lockout.json"),
                                                     std::chrono::minutes(15));
  if (auto ec = limiter->Load())
    base::logLine("WARNING: failed to load lockout state: " + ec.message());

  // Recorded terminal output, for replay.
  auto history = sessionhistory::NewStore(config::defaultStatePath("pty-history"));
  if (!history) fatal("pty history: " + history.error().message());

  // File access, limited to the allowed roots. The state directory and the
  // PIN hash are closed to file requests wherever the roots are: a client
  // that browses home must not read the private key or the PIN's hash, nor
  // overwrite the lockout and replay records.
  const std::string stateDir = base::dirName(config::defaultStatePath("keypair.json"));
  auto fileManager = std::make_shared<files::Manager>(
      files::NewManager(cfg.AllowedPaths, {stateDir, pinHashPath()}));

  // What writes cut short by a kill of the previous run left behind: the
  // temporary files of the state files (but those of the PIN hash, which
  // quillstar-pin writes, and of the app's config.env), and of the file
  // writes recorded as in flight. Writes from here on are recorded.
  std::vector<std::string> notOurs{"pin.hash", "config.env"};
  if (std::string pin = base::cleanPath(pinHashPath()); base::dirName(pin) == stateDir)
    notOurs.push_back(pin.substr(pin.rfind('/') + 1));
  base::removeAtomicWriteLeftovers(stateDir, notOurs);
  const std::string pendingWrites = config::defaultStatePath("pending-writes");
  if (auto ec = base::ensureDirMode(pendingWrites, 0700)) {
    base::logLine("WARNING: cannot keep records of file writes: " + ec.message());
  } else {
    files::RemoveInterruptedWrites(pendingWrites);
    fileManager->SetWriteRecords(pendingWrites);
  }

  // At most four terminals at once.
  auto ptySlots = std::make_shared<pty::Manager>(4);

  // Security events, one JSON line each.
  auto auditLogger = std::make_shared<audit::Logger>();
  auditLogger->path = config::defaultStatePath("audit.log");

  // Nonces of sealed logins, so that a recorded login cannot be played back.
  auto loginNonces =
      std::make_shared<crypto::LoginNonces>(config::defaultStatePath("login-nonces.json"));
  if (auto ec = loginNonces->Load())
    base::logLine("WARNING: failed to load login nonces: " + ec.message());

  // The PIN hash is read once: a new PIN needs a restart.
  std::string pinHash = loadPINHash();

  // The server over all of the above.
  server::ServerOptions opts;
  opts.cfg = cfg;
  opts.auth = std::shared_ptr<auth::Auth>(std::move(*authn));
  opts.rateLimiter = limiter;
  opts.files = fileManager;
  opts.runner = std::make_shared<exec::Runner>();
  opts.pty = ptySlots;
  opts.ptyHistory = std::shared_ptr<sessionhistory::Store>(std::move(*history));
  opts.audit = auditLogger;
  opts.keyPair = *keyPair;
  opts.loginNonces = loginNonces;
  opts.pinHash = pinHash;
  opts.limits = server::DefaultLimits();
  auto srv = server::NewDesktopServer(std::move(opts));
  if (!srv) fatal(srv.error().message());

  // Serve on all interfaces, or the one address configured, until the
  // process is killed.
  auto port = (*srv)->Listen(cfg.ListenAddress, cfg.Port);
  if (!port) fatal("listen tcp " + listenAt + ": " + port.error().message());
  base::logLine("desktop server listening on " + listenAt);
  (*srv)->Wait();
  fatal("server stopped");
}
