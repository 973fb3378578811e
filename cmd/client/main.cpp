// quillstar: the command-line client of the agent.
#include <malloc.h>

#include "cli.h"

int main(int argc, char** argv) {
  // A stream's records are opened into buffers of up to a megabyte, one
  // after another. Served from fresh mappings, or from a heap top that is
  // given back after each, every buffer page-faults its way in again, which
  // cost three times the work of opening and writing the bytes; kept in the
  // heap, the next record reuses memory that is already there. What stays
  // is the largest few buffers in use at once.
  ::mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
  return client::Main(argc, argv);
}
