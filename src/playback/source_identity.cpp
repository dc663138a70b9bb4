/*
 * Hashes a media source's URI and version fields into one hexadecimal name, feeding the digest
 * field by field without building a joined string.
 */
#include "playback/source_identity.h"

#include "base/crypto.h"

namespace orvane::playback {

std::string playbackSourceIdentity(std::string_view uri, const core::File& file) {
  base::Sha256Hasher h;
  auto part = [&h](std::string_view text) {
    h.Update(text);
    // The explicit length is needed: a view made from "\0" alone would be empty and the fields
    // would run together.
    h.Update(std::string_view("\0", 1));
  };
  part(uri);
  part(file.id);
  part(std::to_string(file.size));
  part(file.contentHash);
  if (file.modifiedAt) part(file.modifiedAt->UTC().FormatRFC3339Nano());
  return base::HexLower(h.Finish());
}

}  // namespace orvane::playback
