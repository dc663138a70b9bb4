// The audio length of a stream from TagLib's audio properties: the shared
// container walk sniffs the container, and the container's own TagLib file
// reads its properties (reading through the buffered stream adapter).
#include <cstdint>
#include <string>
#include <utility>

#include <taglib/audioproperties.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/mpegfile.h>

#include "audiotag/audiotag.h"
#include "audiotag/internal/taglib_walk.h"

namespace orvane::audiotag {

namespace {

using internal::StreamIO;
using TagLib::ByteVector;

// The length of an opened TagLib file; 0 when it is not valid or has no
// properties.
int64_t lengthOf(const TagLib::File& file) {
  if (!file.isValid()) return 0;
  const TagLib::AudioProperties* props = file.audioProperties();
  if (props == nullptr) return 0;
  const int ms = props->lengthInMilliseconds();
  return ms > 0 ? ms : 0;
}

int64_t mpegLength(StreamIO& io) {
  TagLib::MPEG::File file(&io, TagLib::ID3v2::FrameFactory::instance(), true,
                          TagLib::AudioProperties::Average);
  return lengthOf(file);
}

// What the shared container walk calls for each container.
struct LengthReader {
  base::Result<int64_t> id3v2(StreamIO& io, long, const std::string& fileType) {
    // DSF has no TagLib file; its ID3v2 chunk says nothing of the length.
    if (fileType != "mp3") return int64_t{0};
    return mpegLength(io);
  }
  base::Result<int64_t> flac(StreamIO& io) {
    TagLib::FLAC::File file(&io, TagLib::ID3v2::FrameFactory::instance(), true,
                            TagLib::AudioProperties::Average);
    return lengthOf(file);
  }
  template <typename FileT>
  base::Result<int64_t> ogg(StreamIO& io) {
    FileT file(&io, true, TagLib::AudioProperties::Average);
    return lengthOf(file);
  }
  base::Result<int64_t> mp4(StreamIO& io, const ByteVector&) {
    TagLib::MP4::File file(&io, true, TagLib::AudioProperties::Average);
    return lengthOf(file);
  }
  base::Result<int64_t> noTags() { return int64_t{0}; }
  // An MPEG stream with an ID3v1 tag or none (TagLib finds its first frame).
  base::Result<int64_t> unknown(StreamIO& io, const ByteVector&) { return mpegLength(io); }
};

}  // namespace

base::Result<int64_t> ReadLengthMs(const base::Context& ctx, core::ReadSeekCloser& stream) {
  return internal::ReadGuarded<int64_t>(ctx, stream, [](StreamIO& io) {
    LengthReader reader;
    return internal::ReadByContainer(io, reader);
  });
}

}  // namespace orvane::audiotag
