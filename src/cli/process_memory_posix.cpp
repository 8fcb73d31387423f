#include "cli/process_memory.hpp"

#include <stdlib.h>  // defines __GLIBC__ on the GNU C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kiv::cli {

void keep_freed_memory() {
#if defined(__GLIBC__)
  // Freed memory at the top of the heap is returned only past 64 MiB, and
  // blocks up to 4 MiB come from the heap rather than from a mapping of their
  // own (which would be unmapped, and faulted in anew, on every free).
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
#endif
}

}  // namespace kiv::cli
