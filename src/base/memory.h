// Giving freed memory back to the system.
#pragma once

namespace orvane::base {

// Returns the allocator's free memory to the system: tcmalloc's page heap
// when the program is linked with it (orvaned is), else glibc's arenas.
// For after a large, short-lived allocation such as a picture decode.
void ReleaseFreeMemory();

}  // namespace orvane::base
