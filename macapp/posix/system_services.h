#pragma once

// This machine's implementations of the app's non-visual services: HTTP
// through libcurl, processes through proc, randomness from libsodium,
// and concurrent background queues.

#include <atomic>
#include <stop_token>

#include "platform.h"
#include "proc/threads.h"

namespace macapp {

class CurlHttpClient : public HttpClient {
 public:
  CurlHttpClient();
  ~CurlHttpClient() override;
  void start(HttpRequest request, HttpCompletion completion) override;
  // Aborts every request in flight (each completes with a cancellation
  // error) and refuses new ones. Returns at once, without waiting for them.
  void cancelAll();

 private:
  std::atomic<bool> stopping{false};
  // One thread per request; the tag cancels it.
  proc::ThreadOwner<std::stop_source> jobs;
};

class PosixProcessRunner : public ProcessRunner {
 public:
  Result<ProcessOutput> run(const std::string& path,
                            const std::vector<std::string>& arguments) override;
};

class SodiumRandom : public RandomSource {
 public:
  bool fill(std::span<unsigned char> buffer) override;
};

// Runs each piece of work on a thread of its own, so long work never holds
// up other work. A thread is joined once its work is done, when the next
// work starts, or when the queue is destroyed, which waits for all of it.
class ConcurrentQueue : public Queue {
 public:
  void async(std::function<void()> work) override;

 private:
  proc::ThreadOwner<> jobs;
};

// The current user's home directory: HOME, else the password database.
std::string currentHomeDirectory();
// The bundle around the running executable: <bundle>/Contents/MacOS/<exe>
// gives <bundle> and <bundle>/Contents/Resources; an executable outside that
// shape is its own folder's bundle without a resource directory.
BundleLocation currentBundle();

}  // namespace macapp
