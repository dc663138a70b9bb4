// Music titles and album identity: the lines are the track title, the
// album title, the file's path and the MusicBrainz release field.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "musicmeta/musicmeta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  const std::string_view input = fuzz::AsText(data, size);
  const auto fields = fuzz::SplitFields(input, 4);
  const std::string_view title = fields[0];
  const std::string_view album = fields[1];
  const std::string_view path = fields[2];
  const std::string_view release = fields[3];

  (void)musicmeta::CleanTrackTitle(title);
  const std::string cleanAlbum = musicmeta::CleanAlbumTitle(album);
  (void)musicmeta::AlbumSourceFolder(path);
  (void)musicmeta::AlbumSourceIdentity(path, title, cleanAlbum, release);
  (void)musicmeta::MusicBrainzIDs(input);
  (void)musicmeta::IsMusicBrainzID(release);
  return 0;
}
