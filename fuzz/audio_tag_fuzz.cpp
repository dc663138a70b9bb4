// Embedded tags through the audiotag reader: the first byte picks the
// file's extension, the rest is written to a scratch file of that type and
// read through the local provider.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "audiotag/audiotag.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/temp_file.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  static const fuzz::ScratchFolder scratch;
  static const std::unique_ptr<storage::LocalProvider> provider = storage::NewLocal(nullptr);
  if (size == 0) return 0;

  const auto& exts = audiotag::kReadableExtensions;
  const std::string_view ext = exts[data[0] % exts.size()];
  const std::string path = scratch.Write(ext, fuzz::AsText(data + 1, size - 1));
  (void)audiotag::Read(base::Context::Background(), *provider, storage::FileURI(path), ext);
  return 0;
}
