// Embedded tags through the music mode's reader, on the calling thread: the
// first byte picks the file's extension, the rest is written to a scratch
// file of that type and read through the local provider.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/catalog.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/temp_file.h"
#include "mode/music/local_metadata.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  static const fuzz::ScratchFolder scratch;
  static const std::unique_ptr<storage::LocalProvider> provider = storage::NewLocal(nullptr);
  // The extensions the music mode reads tags of.
  static constexpr std::array<std::string_view, 8> kExtensions = {
      "mp3", "flac", "m4a", "aac", "alac", "ogg", "opus", "dsf"};
  if (size == 0) return 0;

  const std::string_view ext = kExtensions[data[0] % kExtensions.size()];
  core::File file;
  file.extension = std::string(ext);
  file.uri = storage::FileURI(scratch.Write(ext, fuzz::AsText(data + 1, size - 1)));
  (void)mode::music::ReadLocalMetadata(base::Context::Background(), *provider, file,
                                       mode::music::LocalMetadataOptions{.tagReadTimeout = {}});
  return 0;
}
