// This machine's HTTP client and background queue: cancelling requests in
// flight, refusing new ones, and work that runs side by side.

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "support.h"
#include "system_services.h"

using namespace macapp;
using namespace std::chrono_literals;
using testsupport::LoopbackServer;

namespace {

TEST(NolvantaHttpClient, CancelAllEndsRequestsInFlightAndRefusesNewOnes) {
  // A server that takes the request and never answers.
  LoopbackServer silent(
      [](int, const std::string&, std::stop_token stop) { testsupport::pause(stop, 60s); });
  CurlHttpClient http;
  std::promise<Result<HttpResponse>> inFlight;
  http.start(HttpRequest{"GET", silent.url("/healthz"), 30s},
             [&](Result<HttpResponse> r) { inFlight.set_value(std::move(r)); });
  auto until = std::chrono::steady_clock::now() + 10s;
  while (silent.requestCount() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(silent.requestCount(), 1);

  http.cancelAll();
  auto ended = inFlight.get_future();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "the request outlived cancelAll";
  Result<HttpResponse> r = ended.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), std::make_error_code(std::errc::operation_canceled));
  EXPECT_EQ(r.error().errorDescription(), "The request was cancelled.");

  // A request after cancelAll is answered at once, on the caller's thread,
  // and never reaches the network.
  std::optional<Result<HttpResponse>> refused;
  http.start(HttpRequest{"GET", silent.url("/healthz"), 30s},
             [&](Result<HttpResponse> r2) { refused = std::move(r2); });
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().code(), std::make_error_code(std::errc::operation_canceled));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(silent.requestCount(), 1);
}

TEST(NolvantaConcurrentQueue, WorkRunsSideBySideAndTheQueueWaitsForAllOfIt) {
  std::atomic<int> finished{0};
  std::atomic<int> met{0};
  // Each piece waits for the other: only side by side do both get through.
  std::latch both(2);
  {
    ConcurrentQueue queue;
    for (int i = 0; i < 2; ++i)
      queue.async([&] {
        both.count_down();
        auto until = std::chrono::steady_clock::now() + 5s;
        while (!both.try_wait() && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(1ms);
        if (both.try_wait()) ++met;
        std::this_thread::sleep_for(50ms);
        ++finished;
      });
  }
  EXPECT_EQ(met.load(), 2);
  EXPECT_EQ(finished.load(), 2);
}

}  // namespace
