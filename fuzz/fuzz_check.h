// What the fuzz targets share: a check whose failure is a finding.
#pragma once

#include <cstdio>
#include <cstdlib>

// A property of the code under test. A failure names the property and aborts,
// so that the engine stops and writes the input out as a crash.
#define FUZZ_CHECK(cond)                                                              \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "%s:%d: property does not hold: %s\n", __FILE__, __LINE__, \
                   #cond);                                                            \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)
