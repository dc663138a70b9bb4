// Read: opens the file through its provider, lets the tag reader parse the
// stream and turns what it found into a cleaned Tags record.
#include "audiotag/audiotag.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

#include "audiotag/internal/tag_reader.h"
#include "base/text.h"
#include "textnorm/textnorm.h"

namespace orvane::audiotag {

namespace {

constexpr std::size_t kMaxRawValueBytes = 65536;

// Cuts a valid UTF-8 text to at most `max` bytes without splitting a
// character, so that the value stays valid text.
void cutUtf8(std::string& s, std::size_t max) {
  if (s.size() <= max) return;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
}

std::string joinTexts(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += "; ";
    out += texts[i];
  }
  return out;
}

bool readableExtension(std::string_view ext) {
  return std::find(kReadableExtensions.begin(), kReadableExtensions.end(), ext) !=
         kReadableExtensions.end();
}

}  // namespace

namespace internal {

Tags FillTags(const StreamTags& in) {
  Tags out;
  out.title = textnorm::Clean(in.title);
  out.album = textnorm::Clean(in.album);
  out.artist = textnorm::Clean(in.artist);
  out.albumArtist = textnorm::Clean(in.albumArtist);
  out.composer = textnorm::Clean(in.composer);
  out.genre = textnorm::Clean(in.genre);
  out.year = in.year;
  out.track = in.track;
  out.disc = in.disc;
  out.format = base::ToLowerSimple(in.format);
  out.fileType = base::ToLowerSimple(in.fileType);
  for (const RawTag& tag : in.raw) {
    std::string key = textnorm::Clean(tag.key);
    if (key.empty()) continue;
    std::string value = textnorm::Clean(joinTexts(tag.texts));
    if (value.empty()) continue;
    cutUtf8(value, kMaxRawValueBytes);
    // When two names clean to the same key, the first in the file stays.
    out.raw.try_emplace(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace internal

std::optional<Tags> Read(const base::Context& ctx, core::StorageProvider& provider,
                         std::string_view uri, std::string_view ext) {
  if (ext.starts_with('.')) ext.remove_prefix(1);
  if (!readableExtension(base::ToLowerSimple(ext))) return std::nullopt;

  auto opened = provider.Open(ctx, uri);
  if (!opened || *opened == nullptr) return std::nullopt;
  std::unique_ptr<core::ReadSeekCloser> stream = std::move(*opened);

  auto read = internal::ReadStreamTags(ctx, *stream);
  // The caller gets tags or nothing; a failed close changes neither.
  base::Error closeErr = stream->Close();
  (void)closeErr;
  if (!read) return std::nullopt;
  return internal::FillTags(*read);
}

}  // namespace orvane::audiotag
