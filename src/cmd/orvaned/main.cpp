// orvaned: the household media server.
#include <malloc.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/orvaned/run.h"

namespace {

// glibc gives each thread that finds the allocator busy an arena of its own,
// up to eight per core, and memory freed into an arena stays with it. With
// the server's seventy-odd threads (import workers, scan tasks, I/O) the
// import's peak memory was mostly such free memory, spread over dozens of
// arenas and growing with the library; two shared arenas keep it close to
// what is in use, and the import spends its time in SQLite and ffprobe, not
// waiting for the allocator. Set before any thread starts; MALLOC_ARENA_MAX
// in the environment still decides when given.
constexpr int kMallocArenas = 2;

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) (void)mallopt(M_ARENA_MAX, kMallocArenas);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return orvane::orvaned::Main(args);
}
