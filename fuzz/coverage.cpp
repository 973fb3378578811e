// Coverage for the fuzzing engine from g++'s -fsanitize-coverage=trace-pc.
//
// g++ calls __sanitizer_cov_trace_pc at the start of every basic block. The
// engine counts features from its "extra counters": every byte of the
// __libfuzzer_extra_counters section is cleared before each input and read
// after it, hit counts bucketed. Each call here bumps the counter of the edge
// from the previous block to this one (the block being named by its return
// address), so that a new path through known blocks is new coverage too.
#include <cstddef>
#include <cstdint>

namespace {
constexpr std::size_t kCounterBits = 16;  // 64 KiB of counters: few collisions for these parsers
constexpr std::uintptr_t kCounterMask = (std::uintptr_t{1} << kCounterBits) - 1;

// The targets run one input at a time on one thread; a plain variable keeps
// the call cheap, and a race here could only blur an edge, never crash.
std::uintptr_t previousBlock;
}  // namespace

extern "C" {

__attribute__((section("__libfuzzer_extra_counters"), used))
std::uint8_t qsEdgeCounters[std::size_t{1} << kCounterBits];

// The wrap (-Wl,--wrap=__sanitizer_cov_trace_pc) routes the instrumented
// calls here. Not instrumented itself, or it would call itself.
__attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined)) void
__wrap___sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  // Spread the addresses, which are close together, over the whole table.
  std::uintptr_t block = (pc * 0x9E3779B97F4A7C15ull) >> (64 - kCounterBits);
  ++qsEdgeCounters[(block ^ previousBlock) & kCounterMask];
  previousBlock = block >> 1;  // the shift tells A->B from B->A
}
}
