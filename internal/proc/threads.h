#pragma once
// Threads that end on their own and are joined later.
//
// A connection's session, a command, a terminal's output reader or a
// background job runs on a thread of its own and finishes when its work is
// done. Its owner keeps it here: a thread that has ended is joined the next
// time another starts (or at Reap), and the owner's destructor asks every
// thread to stop and joins them all. No join ever happens under the lock.

#include <atomic>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace proc {

// Tag is what the owner keeps about each thread (a connection, a command's
// cancel handle); ForEach reaches it while the thread runs.
template <class Tag = std::monostate>
class ThreadOwner {
 public:
  ThreadOwner() = default;
  ThreadOwner(const ThreadOwner&) = delete;
  ThreadOwner& operator=(const ThreadOwner&) = delete;
  ~ThreadOwner() { JoinAll(); }

  // Runs body(stop) on a new thread. False when the system has no thread to
  // give (body is not run) or JoinAll has begun. An exception that body lets
  // escape ends its thread quietly: callers catch what they can report.
  bool Start(Tag tag, std::function<void(std::stop_token)> body) {
    std::list<entry> ended;
    bool started = false;
    {
      std::scoped_lock lock(entriesMu);
      takeEndedLocked(ended);
      if (!closed) {
        // The node exists before the thread starts, so nothing can fail
        // once it runs.
        auto& e = entries.emplace_back();
        e.tag = std::move(tag);
        try {
          e.thread = std::jthread([done = e.done, body = std::move(body)](std::stop_token stop) {
            try {
              body(stop);
            } catch (...) {
            }
            done->store(true, std::memory_order_release);
          });
          started = true;
        } catch (const std::exception&) {
          entries.pop_back();
        }
      }
    }
    return started;  // `ended` joins here, outside the lock
  }

  // Calls f(tag) for every thread not yet joined, with the owner's lock held:
  // f must be short and must not wait for one of the owned threads.
  template <class F>
  void ForEach(F&& f) {
    std::scoped_lock lock(entriesMu);
    for (auto& e : entries) f(e.tag);
  }

  // Refuses new threads from now on and returns the tags of every thread not
  // yet joined, so that the caller can make them end (cancel a command,
  // close a socket) without the owner's lock before it calls JoinAll.
  std::vector<Tag> Close() {
    std::scoped_lock lock(entriesMu);
    closed = true;
    std::vector<Tag> tags;
    tags.reserve(entries.size());
    for (auto& e : entries) tags.push_back(e.tag);
    return tags;
  }

  // Joins the threads that have ended.
  void Reap() {
    std::list<entry> ended;
    std::scoped_lock lock(entriesMu);
    takeEndedLocked(ended);
  }

  // Refuses new threads, asks every thread to stop and joins them all.
  void JoinAll() {
    std::list<entry> all;
    {
      std::scoped_lock lock(entriesMu);
      closed = true;
      all.swap(entries);
    }
    for (auto& e : all) e.thread.request_stop();
    all.clear();
  }

  // Threads started and not yet joined (running or ended).
  std::size_t Size() {
    std::scoped_lock lock(entriesMu);
    return entries.size();
  }

 private:
  struct entry {
    Tag tag{};
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread;
  };

  // Called with entriesMu held: moves ended threads into `out`, to be joined
  // after the lock is released.
  void takeEndedLocked(std::list<entry>& out) {
    for (auto it = entries.begin(); it != entries.end();) {
      auto next = std::next(it);
      if (it->done->load(std::memory_order_acquire)) out.splice(out.end(), entries, it);
      it = next;
    }
  }

  std::mutex entriesMu;  // guards entries and closed
  std::list<entry> entries;
  bool closed = false;
};

}  // namespace proc
