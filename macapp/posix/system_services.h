#pragma once

// This machine's implementations of the app's non-visual services: HTTP
// through libcurl, processes through posix_spawn, randomness from libsodium,
// and concurrent background queues.

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "platform.h"

namespace macapp {

class CurlHttpClient : public HttpClient {
 public:
  CurlHttpClient();
  ~CurlHttpClient() override;
  void start(HttpRequest request, HttpCompletion completion) override;
  // Aborts every request in flight (each completes with a cancellation
  // error) and refuses new ones.
  void cancelAll();

 private:
  struct job {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void reapLocked();

  std::mutex mu;  // guards jobs and stopping
  std::list<job> jobs;
  bool stopping = false;
};

class PosixProcessRunner : public ProcessRunner {
 public:
  Result<ProcessOutput> run(const std::string& path, const std::vector<std::string>& arguments) override;
};

class SodiumRandom : public RandomSource {
 public:
  bool fill(std::span<unsigned char> buffer) override;
};

// Runs each piece of work on a thread of its own, so long work never holds
// up other work. Threads are joined when done or when the queue is destroyed.
class ConcurrentQueue : public Queue {
 public:
  ~ConcurrentQueue() override;
  void async(std::function<void()> work) override;

 private:
  struct job {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex mu;  // guards jobs
  std::list<job> jobs;
};

// The current user's home directory: HOME, else the password database.
std::string currentHomeDirectory();
// The bundle around the running executable: <bundle>/Contents/MacOS/<exe>
// gives <bundle> and <bundle>/Contents/Resources; an executable outside that
// shape is its own folder's bundle without a resource directory.
BundleLocation currentBundle();

}  // namespace macapp
