#include "base/memory.h"

#include <malloc.h>

// tcmalloc's C entry point, present only when the program links tcmalloc:
// the libraries and their tests run on whichever allocator the program has.
extern "C" void MallocExtension_ReleaseFreeMemory(void) __attribute__((weak));

namespace orvane::base {

void ReleaseFreeMemory() {
  if (MallocExtension_ReleaseFreeMemory != nullptr) {
    MallocExtension_ReleaseFreeMemory();
    return;
  }
  ::malloc_trim(0);
}

}  // namespace orvane::base
