#pragma once

// Helpers shared by the app's tests: temporary folders, a scripted HTTP
// responder on the loopback address, and small file utilities.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content, unsigned mode = 0644);
bool exists(const std::string& path);
unsigned fileMode(const std::string& path);

// Writes all of `data` to a socket; false when the peer has gone.
bool sendAll(int fd, std::string_view data);
// A complete HTTP/1.1 reply that closes the connection.
std::string httpReply(int status, const std::string& body);
// Waits `d` or until `stop` is requested, whichever comes first.
void pause(std::stop_token stop, std::chrono::milliseconds d);

// Serves one connection at a time on 127.0.0.1 with a port of its own.
// For each connection it reads the request head (and a body as long as its
// Content-Length) and hands it to the handler, which writes what the test
// wants. Stops and joins in its destructor.
class LoopbackServer {
 public:
  using Handler = std::function<void(int fd, const std::string& request, std::stop_token stop)>;
  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  int requestCount() const { return requests_.load(); }
  std::vector<std::string> requests();

 private:
  void serve(std::stop_token stop);
  int listenFd_ = -1;
  int port_ = 0;
  Handler handler_;
  std::atomic<int> requests_{0};
  std::mutex mu;  // guards received
  std::vector<std::string> received;
  std::jthread thread_;
};

// A loopback port on which nothing listens (bound, then released).
int unusedPort();

// Runs `command` through /bin/sh and returns its standard output.
std::string capture(const std::string& command);

}  // namespace testsupport

namespace testsupport {

// The agent bundled into the built app, or empty when it has not been built.
std::string bundledAgent();

// The real agent serving on a loopback port with `home` as its home folder;
// killed and reaped in the destructor.
class RunningAgent {
 public:
  RunningAgent(const std::string& exe, const std::string& home, int port);
  ~RunningAgent();
  RunningAgent(const RunningAgent&) = delete;
  RunningAgent& operator=(const RunningAgent&) = delete;

 private:
  int pid_ = -1;
};

// Whether something accepts connections on 127.0.0.1:`port`.
bool portInUse(int port);

}  // namespace testsupport
