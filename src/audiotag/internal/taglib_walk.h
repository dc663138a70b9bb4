// The TagLib walking shared by the tag readers of this package and of the
// music mode: the container sniff and dispatch, the guarded parse (TagLib's
// exceptions and the stream's failures caught at the seam), and the decoding
// of ID3v2 frames, MP4 items and ID3v1 fields into plain values. The readers
// keep what they do differently (raw names, text forms, pictures) to
// themselves; this header holds only what they do alike.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2frame.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4item.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/tfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include "audiotag/internal/taglib_stream.h"
#include "base/context.h"
#include "base/error.h"
#include "core/storage.h"

namespace orvane::audiotag::internal {

// A TagLib::File with no format of its own: it gives the ID3v1 and ID3v2
// parsers, which read through a File, access to our stream.
class StreamFile final : public TagLib::File {
 public:
  explicit StreamFile(TagLib::IOStream* stream) : TagLib::File(stream) {}
  TagLib::Tag* tag() const override { return nullptr; }
  TagLib::AudioProperties* audioProperties() const override { return nullptr; }
  bool save() override { return false; }
};

std::string Utf8(const TagLib::String& s);
std::vector<std::string> Texts(const TagLib::StringList& list);
// The texts of a list joined by "; ".
std::string Joined(const TagLib::StringList& list);
std::string Bytes(const TagLib::ByteVector& b);
// Bytes as text: lower-case hexadecimal up to 256 bytes, "<N bytes>" beyond.
std::string BytesText(std::string_view b);
// The ID3v2/FLAC picture type's name ("Front Cover"); the number when the
// type is not one of the 21 named ones.
std::string PictureTypeName(int type);
inline constexpr int kFrontCoverType = 3;
// An ID3v2 language code; empty for the blank or zero-filled code.
std::string Language(const TagLib::ByteVector& code);
// The MIME type of an MP4 cover; empty for an unknown format.
std::string CoverMime(TagLib::MP4::CoverArt::Format format);

// The first text under `key` of a property map, empty when there is none.
std::string FirstProperty(const TagLib::PropertyMap& props, const char* key);

// Sets the six common text fields of `out` (title, album, artist,
// albumArtist, composer, genre) through TagLib's uniform property names;
// multi-valued fields joined by "; ".
template <typename Out>
void FillCommonTexts(const TagLib::PropertyMap& props, Out& out) {
  auto field = [&props](const char* key) -> std::string {
    auto it = props.find(key);
    return it == props.end() ? std::string() : Joined(it->second);
  };
  out.title = field("TITLE");
  out.album = field("ALBUM");
  out.artist = field("ARTIST");
  out.albumArtist = field("ALBUMARTIST");
  out.composer = field("COMPOSER");
  out.genre = field("GENRE");
}

// Collects raw tags in order, keeping keys unique: a repeated key gets "_1",
// "_2", ... after the first (the smallest suffix still free).
template <typename Value>
class RawList {
 public:
  void add(const std::string& key, Value value) {
    std::string unique = key;
    if (taken_.contains(unique)) {
      // Every suffix up to next_[key] is taken already, so the search goes
      // on from there and many repeats of one key stay cheap.
      int& next = next_[key];
      do {
        unique = fmt::format("{}_{}", key, ++next);
      } while (taken_.contains(unique));
    }
    taken_.insert(unique);
    out_.emplace_back(std::move(unique), std::move(value));
  }
  std::vector<std::pair<std::string, Value>> take() { return std::move(out_); }

 private:
  std::set<std::string> taken_;
  std::map<std::string, int> next_;
  std::vector<std::pair<std::string, Value>> out_;
};

// Adds a Vorbis comment's fields, each under its own name with its texts.
template <typename Value>
void AddXiphFields(RawList<Value>& raw, const TagLib::Ogg::XiphComment& comment) {
  for (const auto& [key, values] : comment.fieldListMap()) raw.add(Utf8(key), Texts(values));
}

// --- ID3v2 ---

enum class ID3v2FrameKind {
  kText,           // texts: the fields
  kUserText,       // TXXX: description, texts (the values after it)
  kComment,        // COMM: lang, description, text
  kLyrics,         // USLT: lang, description, text
  kUserUrl,        // WXXX: description, text (the URL)
  kUrl,            // W***: text (the URL)
  kPicture,        // APIC: mimeType, pictureType, description, data
  kUniqueFileID,   // UFID: owner, data (the identifier)
  kPopularimeter,  // POPM: rating, email, text (TagLib's text form)
  kPrivate,        // PRIV: owner, data
  kUnknown,        // data
  kOther,          // text (TagLib's text form)
};

// One ID3v2 frame taken apart; only the fields of its kind are set. Picture
// data stays a ByteVector, which TagLib shares rather than copies.
struct ID3v2FrameParts {
  ID3v2FrameKind kind = ID3v2FrameKind::kOther;
  std::string id{};  // the frame identifier, "TIT2"
  std::vector<std::string> texts{};
  std::string lang{};
  std::string description{};
  std::string text{};
  std::string mimeType{};
  int pictureType = 0;
  std::string owner{};
  TagLib::ByteVector data{};
  int rating = 0;
  std::string email{};
};
ID3v2FrameParts DecodeID3v2Frame(const TagLib::ID3v2::Frame& frame);

// --- ID3v1 ---

// ID3v1 has fixed fields and no frame names; the fields' own names serve:
// title, artist, album, year (when set), comment, track (when set), genre.
std::vector<std::pair<std::string, std::string>> ID3v1Fields(const TagLib::ID3v1::Tag& tag);

// --- MP4 ---

// The value of one MP4 item. TagLib keeps each item in the type its atom
// name implies; 1.13 offers no type query, so the names decide which
// accessor is meaningful (the same names TagLib parses as numbers).
struct MP4ItemParts {
  enum class Kind { kTexts, kCovers, kBlobs, kScalar, kNone };
  Kind kind = Kind::kNone;
  std::vector<std::string> texts{};
  TagLib::MP4::CoverArtList covers{};
  TagLib::ByteVectorList blobs{};
  std::string scalar{};  // a number or boolean item as text ("3/12", "true")
};
MP4ItemParts DecodeMP4Item(const std::string& name, const TagLib::MP4::Item& item);

// A freeform item "----:mean:name" goes by its name, the part that says
// what it holds ("----:com.apple.iTunes:NARRATOR" is "NARRATOR").
std::string MP4Key(const std::string& name);

// --- the container ---

enum class Container {
  kID3v2,    // an ID3v2 tag at tagOffset: MP3 (at 0) or DSF (its metadata chunk)
  kFLAC,     // FLAC, bare or behind an ID3v2 tag
  kOgg,      // Ogg with the codec in oggCodec
  kMP4,      // the MP4 family
  kNoTags,   // a known container that points at no tag block (DSF)
  kUnknown,  // no known signature at the start
};
enum class OggCodec { kVorbis, kOpus, kFLAC, kSpeex };

struct Sniffed {
  Container container = Container::kUnknown;
  TagLib::ByteVector head{};  // the first 64 bytes
  long tagOffset = 0;
  std::string fileType{};  // for kID3v2: "mp3" or "dsf"
  OggCodec oggCodec = OggCodec::kVorbis;
};

// Chooses the container from the first bytes of the stream. Errors: a
// malformed ID3v2 or DSF header, a DSF metadata offset outside the file, a
// malformed Ogg page or an unsupported Ogg codec.
base::Result<Sniffed> SniffContainer(StreamIO& io);

// True for a well-formed ID3v2 header: "ID3", a known major version, a
// revision below 0xFF and a synchsafe size.
bool ValidID3v2Header(const TagLib::ByteVector& h);

// The ID3v2 tag whose header is at `offset`, handed to `use` while it
// lives; an error for a malformed header.
template <typename Use>
auto WithID3v2At(StreamIO& io, long offset, Use&& use)
    -> decltype(use(std::declval<const TagLib::ID3v2::Tag&>())) {
  io.seek(offset, TagLib::IOStream::Beginning);
  if (!ValidID3v2Header(io.readBlock(10))) {
    return base::errorf("malformed ID3v2 header at offset {}", offset);
  }
  StreamFile file(&io);
  TagLib::ID3v2::Tag tag(&file, offset);
  return use(static_cast<const TagLib::ID3v2::Tag&>(tag));
}

// The offset of an ID3v1 tag in the last 128 bytes, if there is one.
std::optional<long> ID3v1Offset(StreamIO& io);

// The MP4 family's type: ALAC by its codec, otherwise by the major brand
// ("M4B " is "m4b", "M4P " is "m4p" when `withM4P`, all else "m4a").
std::string MP4FileType(const TagLib::MP4::File& file, const TagLib::ByteVector& head,
                        bool withM4P);

// Sniffs the container and hands the stream to the reader's method for it:
//   reader.id3v2(io, offset, fileType)  an ID3v2 tag at offset (MP3, DSF)
//   reader.flac(io)
//   reader.template ogg<FileT>(io)      FileT the Ogg file type of the codec
//   reader.mp4(io, head)
//   reader.noTags()                     a container with no tag block
//   reader.unknown(io, head)          no known signature
// All return the same base::Result type.
template <typename Reader>
auto ReadByContainer(StreamIO& io, Reader& reader) -> decltype(reader.flac(io)) {
  auto sniffed = SniffContainer(io);
  if (!sniffed) return sniffed.error();
  switch (sniffed->container) {
    case Container::kID3v2:
      return reader.id3v2(io, sniffed->tagOffset, std::move(sniffed->fileType));
    case Container::kFLAC:
      return reader.flac(io);
    case Container::kOgg:
      switch (sniffed->oggCodec) {
        case OggCodec::kVorbis:
          return reader.template ogg<TagLib::Ogg::Vorbis::File>(io);
        case OggCodec::kOpus:
          return reader.template ogg<TagLib::Ogg::Opus::File>(io);
        case OggCodec::kFLAC:
          return reader.template ogg<TagLib::Ogg::FLAC::File>(io);
        case OggCodec::kSpeex:
          return reader.template ogg<TagLib::Ogg::Speex::File>(io);
      }
      break;
    case Container::kMP4:
      return reader.mp4(io, sniffed->head);
    case Container::kNoTags:
      return reader.noTags();
    case Container::kUnknown:
      return reader.unknown(io, sniffed->head);
  }
  return base::Error::New("unrecognised audio stream");
}

// Runs `read` over a StreamIO on `stream`, with TagLib's exceptions turned
// into errors ("tag reader: ...") and the stream's first failure (a read
// error, the context ending) taking the place of whatever TagLib made of the
// rest: a failed read may leave a partial tag, which is not passed on.
template <typename T, typename Read>
base::Result<T> ReadGuarded(const base::Context& ctx, core::ReadSeekCloser& stream, Read&& read) {
  StreamIO io(ctx, stream);
  base::Result<T> out = base::Error::New("unread");
  try {
    out = read(io);
  } catch (const std::exception& e) {
    return base::errorf("tag reader: {}", e.what());
  } catch (...) {
    return base::Error::New("tag reader: unknown exception");
  }
  if (io.err()) return io.err();
  return out;
}

}  // namespace orvane::audiotag::internal
