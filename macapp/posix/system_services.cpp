#include "system_services.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "proc/process.h"

extern char** environ;

namespace macapp {

namespace {

class curlCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "curl"; }
  std::string message(int ev) const override {
    return curl_easy_strerror(static_cast<CURLcode>(ev));
  }
};

const std::error_category& curlErrors() {
  static const curlCategory instance;
  return instance;
}

struct transfer {
  std::stop_token stop;
  std::chrono::milliseconds idleLimit;
  std::chrono::steady_clock::time_point lastActivity;
  curl_off_t lastDown = 0, lastUp = 0;
  bool timedOut = false;
  std::string body;
};

size_t onData(char* data, size_t size, size_t count, void* user) {
  static_cast<transfer*>(user)->body.append(data, size * count);
  return size * count;
}

// Called by libcurl at least once a second: aborts on cancellation and when
// nothing has moved for the idle limit.
int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<transfer*>(user);
  if (t->stop.stop_requested()) return 1;
  auto now = std::chrono::steady_clock::now();
  if (dlnow != t->lastDown || ulnow != t->lastUp) {
    t->lastDown = dlnow;
    t->lastUp = ulnow;
    t->lastActivity = now;
  } else if (now - t->lastActivity >= t->idleLimit) {
    t->timedOut = true;
    return 1;
  }
  return 0;
}

// Sockets of the app's requests must not leak into the commands it starts.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

Result<HttpResponse> perform(const HttpRequest& request, std::stop_token stop) {
  CURL* h = curl_easy_init();
  if (h == nullptr)
    return std::unexpected(Error(std::error_code(CURLE_FAILED_INIT, curlErrors()),
                                 "The request could not be started."));
  transfer t{stop, request.timeout, std::chrono::steady_clock::now()};
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    // No body, so no content type either.
    headers = curl_slist_append(headers, "Content-Type:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);

  if (rc == CURLE_OK) return HttpResponse{status, std::move(t.body)};
  if (t.timedOut || rc == CURLE_OPERATION_TIMEDOUT)
    return std::unexpected(
        Error(std::make_error_code(std::errc::timed_out), "The request timed out."));
  if (stop.stop_requested())
    return std::unexpected(
        Error(std::make_error_code(std::errc::operation_canceled), "The request was cancelled."));
  std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  return std::unexpected(Error(std::error_code(rc, curlErrors()), "The request failed: " + text));
}

}  // namespace

CurlHttpClient::CurlHttpClient() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlHttpClient::~CurlHttpClient() {
  cancelAll();
  // The requests end within about a second (libcurl calls the progress
  // function that often), and `jobs` joins their threads as it goes.
}

namespace {
Error cancelled() {
  return Error(std::make_error_code(std::errc::operation_canceled), "The request was cancelled.");
}
}  // namespace

void CurlHttpClient::start(HttpRequest request, HttpCompletion completion) {
  if (stopping.load()) {
    completion(std::unexpected(cancelled()));
    return;
  }
  // Shared with the thread, and answered here when no thread takes the request.
  auto done = std::make_shared<HttpCompletion>(std::move(completion));
  std::stop_source cancel;
  bool started =
      jobs.Start(cancel, [request = std::move(request), done, token = cancel.get_token()](
                             std::stop_token) { (*done)(perform(request, token)); });
  if (!started) {
    (*done)(std::unexpected(
        stopping.load() ? cancelled()
                        : Error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "The request could not be started.")));
    return;
  }
  // A cancelAll that ran while this request was being added may have missed
  // it: it has set `stopping` before looking, so this check catches it.
  if (stopping.load()) cancel.request_stop();
}

void CurlHttpClient::cancelAll() {
  stopping.store(true);
  jobs.ForEach([](std::stop_source& cancel) { cancel.request_stop(); });
}

void ConcurrentQueue::async(std::function<void()> work) {
  // Shared with the thread; when the system gives no thread, the work runs on
  // the caller's, late rather than never.
  auto job = std::make_shared<std::function<void()>>(std::move(work));
  if (!jobs.Start({}, [job](std::stop_token) { (*job)(); })) (*job)();
}

Result<ProcessOutput> PosixProcessRunner::run(const std::string& path,
                                              const std::vector<std::string>& arguments) {
  auto outPipe = proc::MakePipe();
  if (!outPipe)
    return std::unexpected(fileError(outPipe.error().value(), "Could not launch", path));
  auto errPipe = proc::MakePipe();
  if (!errPipe)
    return std::unexpected(fileError(errPipe.error().value(), "Could not launch", path));

  // The path as given, the app's whole environment and its standard input.
  proc::Spec spec;
  spec.program = path;
  spec.argv.push_back(path);
  spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) spec.env.emplace_back(*e);
  spec.stdio = {proc::kInherit, outPipe->write.get(), errPipe->write.get()};
  auto child = proc::Start(spec);
  outPipe->write.reset();
  errPipe->write.reset();
  if (!child)
    return std::unexpected(fileError(child.error().code.value(), "Could not launch", path));

  // Drain both streams as they are written, so the child never blocks on a
  // full pipe, until both reach their end.
  ProcessOutput out;
  proc::Fd* ends[2] = {&outPipe->read, &errPipe->read};
  pollfd fds[2] = {{ends[0]->get(), POLLIN, 0}, {ends[1]->get(), POLLIN, 0}};
  std::string* sinks[2] = {&out.standardOutput, &out.standardError};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ends[i]->reset();
        fds[i].fd = -1;
        --open;
      }
    }
  }
  ends[0]->reset();
  ends[1]->reset();

  auto status = child->Wait();
  if (!status)
    return std::unexpected(fileError(status.error().value(), "Could not wait for", path));
  if (WIFEXITED(*status))
    out.exitStatus = WEXITSTATUS(*status);
  else if (WIFSIGNALED(*status))
    out.exitStatus = WTERMSIG(*status);
  else
    out.exitStatus = -1;
  return out;
}

bool SodiumRandom::fill(std::span<unsigned char> buffer) {
  if (::sodium_init() < 0) return false;
  ::randombytes_buf(buffer.data(), buffer.size());
  return true;
}

std::string currentHomeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
    return pw->pw_dir;
  return "/";
}

BundleLocation currentBundle() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::filesystem::path dir = ec ? std::filesystem::current_path(ec) : exe.parent_path();
  if (dir.filename() == "MacOS" && dir.parent_path().filename() == "Contents") {
    std::filesystem::path bundle = dir.parent_path().parent_path();
    return BundleLocation{bundle.string(), (bundle / "Contents" / "Resources").string()};
  }
  return BundleLocation{dir.string(), std::nullopt};
}

}  // namespace macapp
