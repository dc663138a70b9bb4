/*
 * Recognises a stream's container from its first bytes and takes TagLib's tags apart into plain
 * strings, byte vectors and kinds, which the tag reader then puts into text form. SniffContainer
 * comes first: its result names the parser to use and carries the head bytes that MP4FileType
 * later needs. DecodeID3v2Frame and DecodeMP4Item then sort one frame or item at a time, filling
 * only the fields that belong to its kind. The functions that take a StreamIO move its position
 * and do not restore it. A failed read looks like an empty block here; its cause stays in the
 * stream's err().
 */
#include "audiotag/internal/taglib_walk.h"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <iterator>

#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/mp4properties.h>
#include <taglib/popularimeterframe.h>
#include <taglib/privateframe.h>
#include <taglib/textidentificationframe.h>
#include <taglib/uniquefileidentifierframe.h>
#include <taglib/unknownframe.h>
#include <taglib/unsynchronizedlyricsframe.h>
#include <taglib/urllinkframe.h>

namespace orvane::audiotag::internal {

using TagLib::ByteVector;

namespace {

// Borrows the bytes without copying, so the view is good only while b lives and is not changed.
std::string_view view(const ByteVector& b) { return {b.data(), b.size()}; }
std::string_view view(ByteVector&&) = delete;  // a view would outlive the bytes

// The index is the picture type number of an ID3v2 picture frame, so the order must not change:
// type 3 gives "Front Cover".
constexpr std::array<std::string_view, 21> kPictureTypes = {"Other",
                                                            "File Icon",
                                                            "Other File Icon",
                                                            "Front Cover",
                                                            "Back Cover",
                                                            "Leaflet Page",
                                                            "Media",
                                                            "Lead Artist",
                                                            "Artist",
                                                            "Conductor",
                                                            "Band",
                                                            "Composer",
                                                            "Lyricist",
                                                            "Recording Location",
                                                            "During Recording",
                                                            "During Performance",
                                                            "Movie Screen Capture",
                                                            "Coloured Fish",
                                                            "Illustration",
                                                            "Band Logo",
                                                            "Publisher Logo"};

// The offset just past an ID3v2 tag whose valid header starts at 0.
int64_t id3v2End(const ByteVector& h) {
  // Each of the four size bytes carries seven bits, highest first: 00 00 02 01 is 2 * 128 + 1 =
  // 257. The size leaves out the 10-byte header and the optional 10-byte footer, so that tag ends
  // at 267, or at 277 with a footer. ValidID3v2Header must have passed first, as a set high bit
  // would spill into the neighbouring seven bits.
  int64_t size = 0;
  for (int i = 6; i < 10; ++i) size = (size << 7) | static_cast<unsigned char>(h[i]);
  const bool footer = (static_cast<unsigned char>(h[5]) & 0x10) != 0;
  return 10 + size + (footer ? 10 : 0);
}

// The codec is named by the first packet of the first page.
base::Result<OggCodec> oggCodec(const ByteVector& head) {
  if (head.size() < 27) return base::Error::New("malformed Ogg stream");
  // A page header is 27 fixed bytes, the last of them the number of entries in the segment table
  // that follows, one byte each. With a single entry the packet starts at 28.
  const unsigned int packet = 27 + static_cast<unsigned char>(head[26]);
  auto startsWith = [&](std::string_view magic) {
    // The size is checked first because substr throws when packet lies beyond the head.
    return head.size() >= packet + magic.size() && view(head).substr(packet, magic.size()) == magic;
  };
  if (startsWith("\x01vorbis")) return OggCodec::kVorbis;
  if (startsWith("OpusHead")) return OggCodec::kOpus;
  // The literal is split because a hex escape swallows every hex digit after it, and the F of FLAC
  // would become part of the number.
  if (startsWith("\x7f"
                 "FLAC")) {
    return OggCodec::kFLAC;
  }
  if (startsWith("Speex   ")) return OggCodec::kSpeex;
  return base::Error::New("unsupported Ogg codec");
}

// The "DSD " chunk: identifier, chunk size (28), file size and the offset of
// the metadata chunk (0 when there is none), all little-endian.
base::Result<Sniffed> sniffDSF(StreamIO& io, Sniffed out) {
  const ByteVector& head = out.head;
  // The size check also covers the read at offset 20 below, whose eight bytes end exactly at 28.
  if (head.size() < 28 || head.toLongLong(4U, false) != 28) {
    return base::Error::New("malformed DSF header");
  }
  const long long metadata = head.toLongLong(20U, false);
  if (metadata == 0) {
    out.container = Container::kNoTags;
    return out;
  }
  // The tag must start after this chunk and leave room for a 10-byte ID3v2 header: in a file of
  // 1000 bytes, 990 is the last offset accepted. Offsets that read as negative fail the first
  // test.
  if (metadata < 28 || metadata > io.length() - 10) {
    return base::errorf("DSF metadata offset {} is outside the file", metadata);
  }
  out.container = Container::kID3v2;
  out.tagOffset = static_cast<long>(metadata);
  out.fileType = "dsf";
  return out;
}

}  // namespace

std::string Utf8(const TagLib::String& s) { return s.to8Bit(true); }

std::vector<std::string> Texts(const TagLib::StringList& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& s : list) out.push_back(Utf8(s));
  return out;
}

// The separator depends on the text so far, not on the position in the list: an empty first entry
// leaves no leading "; ", while an empty last entry does leave a trailing one.
std::string Joined(const TagLib::StringList& list) {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out += "; ";
    out += Utf8(s);
  }
  return out;
}

std::string Bytes(const ByteVector& b) { return std::string(view(b)); }

// Up to 256 bytes become two hex digits each, so 0f a0 reads "0fa0". Anything longer, such as a
// picture, gives only its size, as in "<257 bytes>".
std::string BytesText(std::string_view b) {
  if (b.size() > 256) return fmt::format("<{} bytes>", b.size());
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : b) fmt::format_to(std::back_inserter(out), "{:02x}", c);
  return out;
}

// A number outside the table is returned as digits, so an unusual type is still visible in the
// text.
std::string PictureTypeName(int type) {
  if (type >= 0 && type < static_cast<int>(kPictureTypes.size())) {
    return std::string(kPictureTypes[static_cast<std::size_t>(type)]);
  }
  return fmt::format("{}", type);
}

// Drops NULs and blanks, so a code made only of padding comes out empty and the tag reader leaves
// out its "lang=" part.
std::string Language(const ByteVector& code) {
  std::string out;
  for (char c : view(code)) {
    if (c != '\0' && c != ' ') out += c;
  }
  return out;
}

std::string CoverMime(TagLib::MP4::CoverArt::Format format) {
  switch (format) {
    case TagLib::MP4::CoverArt::JPEG:
      return "image/jpeg";
    case TagLib::MP4::CoverArt::PNG:
      return "image/png";
    case TagLib::MP4::CoverArt::GIF:
      return "image/gif";
    case TagLib::MP4::CoverArt::BMP:
      return "image/bmp";
    // Empty tells the caller that the format has no known MIME type; the tag reader then shows the
    // cover's bytes instead.
    default:
      return "";
  }
}

std::string FirstProperty(const TagLib::PropertyMap& props, const char* key) {
  auto it = props.find(key);
  // A key can be present with an empty list, on which front() must not be called.
  return it == props.end() || it->second.isEmpty() ? std::string() : Utf8(it->second.front());
}

// --- ID3v2 ---

ID3v2FrameParts DecodeID3v2Frame(const TagLib::ID3v2::Frame& frame) {
  using namespace TagLib::ID3v2;
  ID3v2FrameParts out;
  out.id = Bytes(frame.frameID());
  // The order of the casts matters: the user text and user link frames derive from the plain text
  // and link frames, so they must be tried before them or they would lose their descriptions.
  if (auto* f = dynamic_cast<const UserTextIdentificationFrame*>(&frame)) {
    // The frame's first field is its description.
    TagLib::StringList values = f->fieldList();
    // Works on a local copy, so the frame keeps its fields. Fields {"MOOD", "calm"} leave the
    // single text "calm"; otherwise the description would appear again among the values.
    if (!values.isEmpty()) values.erase(values.begin());
    out.kind = ID3v2FrameKind::kUserText;
    out.description = Utf8(f->description());
    out.texts = Texts(values);
  } else if (auto* f = dynamic_cast<const TextIdentificationFrame*>(&frame)) {
    out.kind = ID3v2FrameKind::kText;
    out.texts = Texts(f->fieldList());
  } else if (auto* f = dynamic_cast<const CommentsFrame*>(&frame)) {
    out.kind = ID3v2FrameKind::kComment;
    out.lang = Language(f->language());
    out.description = Utf8(f->description());
    out.text = Utf8(f->text());
  } else if (auto* f = dynamic_cast<const UnsynchronizedLyricsFrame*>(&frame)) {
    out.kind = ID3v2FrameKind::kLyrics;
    out.lang = Language(f->language());
    out.description = Utf8(f->description());
    out.text = Utf8(f->text());
  } else if (auto* f = dynamic_cast<const UserUrlLinkFrame*>(&frame)) {
    out.kind = ID3v2FrameKind::kUserUrl;
    out.description = Utf8(f->description());
    out.text = Utf8(f->url());
  } else if (auto* f = dynamic_cast<const UrlLinkFrame*>(&frame)) {
    out.kind = ID3v2FrameKind::kUrl;
    out.text = Utf8(f->url());
  } else if (auto* f = dynamic_cast<const AttachedPictureFrame*>(&frame)) {
    out.kind = ID3v2FrameKind::kPicture;
    out.mimeType = Utf8(f->mimeType());
    out.pictureType = static_cast<int>(f->type());
    out.description = Utf8(f->description());
    out.data = f->picture();
  } else if (auto* f = dynamic_cast<const UniqueFileIdentifierFrame*>(&frame)) {
    out.kind = ID3v2FrameKind::kUniqueFileID;
    out.owner = Utf8(f->owner());
    out.data = f->identifier();
  } else if (auto* f = dynamic_cast<const PopularimeterFrame*>(&frame)) {
    out.kind = ID3v2FrameKind::kPopularimeter;
    out.rating = f->rating();
    out.email = Utf8(f->email());
    // Rating and email are kept apart for callers that want them, while the tag reader uses only
    // this combined text.
    out.text = Utf8(frame.toString());
  } else if (auto* f = dynamic_cast<const PrivateFrame*>(&frame)) {
    out.kind = ID3v2FrameKind::kPrivate;
    out.owner = Utf8(f->owner());
    out.data = f->data();
  } else if (auto* f = dynamic_cast<const UnknownFrame*>(&frame)) {
    out.kind = ID3v2FrameKind::kUnknown;
    out.data = f->data();
  } else {
    out.kind = ID3v2FrameKind::kOther;
    out.text = Utf8(frame.toString());
  }
  return out;
}

bool ValidID3v2Header(const ByteVector& h) {
  // The length test comes first, since the checks below index up to byte 9.
  if (h.size() < 10 || !h.startsWith("ID3")) return false;
  const auto major = static_cast<unsigned char>(h[3]);
  if (major < 2 || major > 4 || static_cast<unsigned char>(h[4]) == 0xFF) return false;
  for (int i = 6; i < 10; ++i) {
    // Size bytes use only their low seven bits, which id3v2End relies on when it joins them.
    if (static_cast<unsigned char>(h[i]) >= 0x80) return false;
  }
  return true;
}

// --- ID3v1 ---

std::vector<std::pair<std::string, std::string>> ID3v1Fields(const TagLib::ID3v1::Tag& tag) {
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("title", Utf8(tag.title()));
  out.emplace_back("artist", Utf8(tag.artist()));
  out.emplace_back("album", Utf8(tag.album()));
  // Zero stands for a missing year or track, so those entries are left out. The text fields are
  // listed even when empty.
  if (tag.year() > 0) out.emplace_back("year", fmt::format("{}", tag.year()));
  out.emplace_back("comment", Utf8(tag.comment()));
  if (tag.track() > 0) out.emplace_back("track", fmt::format("{}", tag.track()));
  out.emplace_back("genre", Utf8(tag.genre()));
  return out;
}

std::optional<long> ID3v1Offset(StreamIO& io) {
  const long size = io.length();
  // A failed length() gives 0 and ends here too, so an empty result does not prove that the stream
  // was readable.
  if (size < 128) return std::nullopt;
  io.seek(size - 128, TagLib::IOStream::Beginning);
  if (io.readBlock(3) != ByteVector("TAG")) return std::nullopt;
  // The start of the tag, not the read position, which is now three bytes further on: for 1000
  // bytes this is 872.
  return size - 128;
}

// --- MP4 ---

MP4ItemParts DecodeMP4Item(const std::string& name, const TagLib::MP4::Item& item) {
  using Kind = MP4ItemParts::Kind;
  MP4ItemParts out;
  // The three list forms are told apart by which one is not empty. A scalar leaves them all empty,
  // and from there only the item's name tells which accessor fits its value.
  if (auto list = item.toStringList(); !list.isEmpty()) {
    out.kind = Kind::kTexts;
    out.texts = Texts(list);
    return out;
  }
  if (auto covers = item.toCoverArtList(); !covers.isEmpty()) {
    out.kind = Kind::kCovers;
    out.covers = covers;
    return out;
  }
  if (auto blobs = item.toByteVectorList(); !blobs.isEmpty()) {
    out.kind = Kind::kBlobs;
    out.blobs = blobs;
    return out;
  }
  auto is = [&name](std::initializer_list<std::string_view> names) {
    for (auto n : names) {
      if (name == n) return true;
    }
    return false;
  };
  out.kind = Kind::kScalar;
  if (is({"trkn", "disk"})) {
    const auto pair = item.toIntPair();
    // The total is shown only when there is one: (3, 12) gives "3/12" and (3, 0) gives "3".
    out.scalar = pair.second > 0 ? fmt::format("{}/{}", pair.first, pair.second)
                                 : fmt::format("{}", pair.first);
  } else if (is({"cpil", "pgap", "pcst", "hdvd", "shwm"})) {
    out.scalar = item.toBool() ? "true" : "false";
  } else if (is({"tmpo", "\u00a9mvi", "\u00a9mvc", "rate"})) {
    out.scalar = fmt::format("{}", item.toInt());
  } else if (is({"tvsn", "tves", "cnID", "sfID", "atID", "geID", "cmID"})) {
    out.scalar = fmt::format("{}", item.toUInt());
  } else if (is({"plID"})) {
    out.scalar = fmt::format("{}", item.toLongLong());
  } else if (is({"stik", "rtng", "akID"})) {
    out.scalar = fmt::format("{}", item.toByte());
  } else {
    // A name not listed above has no known scalar type, so no value is guessed and the item yields
    // no text.
    out.kind = Kind::kNone;
  }
  return out;
}

// Shortens a freeform name to its last part: "----:mean:MOOD" gives "MOOD". Only the first colon
// after the prefix splits, so "----:a:b:c" gives "b:c". A name with no second colon, or with
// nothing after it, is kept whole so that the key is never cut to nothing.
std::string MP4Key(const std::string& name) {
  constexpr std::string_view kFreeform = "----:";
  if (name.starts_with(kFreeform)) {
    const auto colon = name.find(':', kFreeform.size());
    if (colon != std::string::npos && colon + 1 < name.size()) return name.substr(colon + 1);
  }
  return name;
}

std::string MP4FileType(const TagLib::MP4::File& file, const ByteVector& head, bool withM4P) {
  const auto* props = file.audioProperties();
  // The codec is asked before the brand, so a lossless file is "alac" whatever its brand says.
  if (props != nullptr && props->codec() == TagLib::MP4::Properties::ALAC) return "alac";
  // substr throws if the head is shorter than 8 bytes; SniffContainer reports MP4 only for heads
  // of at least 12.
  const auto brand = view(head).substr(8, 4);
  if (brand == "M4B ") return "m4b";
  if (withM4P && brand == "M4P ") return "m4p";
  return "m4a";
}

// --- the container ---

base::Result<Sniffed> SniffContainer(StreamIO& io) {
  io.seek(0, TagLib::IOStream::Beginning);
  Sniffed out;
  // One small block serves all the signature tests. A shorter stream gives a shorter head, which
  // is why the tests that index into it check its size.
  out.head = io.readBlock(64);
  const ByteVector& head = out.head;
  if (head.startsWith("ID3")) {
    // Once the stream says ID3, a bad header is an error; it does not fall through to the other
    // formats or to the ID3v1 search.
    if (!ValidID3v2Header(head)) return base::Error::New("malformed ID3v2 header");
    // A FLAC stream may sit behind an ID3v2 tag; the FLAC parser reads both.
    io.seek(static_cast<long>(id3v2End(head)), TagLib::IOStream::Beginning);
    // When the tag claims to reach past the end of the stream, this block is empty and the stream
    // counts as plain ID3v2.
    if (io.readBlock(4) == ByteVector("fLaC")) {
      out.container = Container::kFLAC;
    } else {
      out.container = Container::kID3v2;
      out.fileType = "mp3";
    }
    return out;
  }
  if (head.startsWith("fLaC")) {
    out.container = Container::kFLAC;
    return out;
  }
  if (head.startsWith("OggS")) {
    auto codec = oggCodec(head);
    if (!codec) return codec.error();
    out.container = Container::kOgg;
    out.oggCodec = *codec;
    return out;
  }
  // An MP4 stream begins with a box whose first four bytes are its size, so the name sits at
  // offset 4. Twelve bytes are asked for because the brand follows at 8 to 11.
  if (head.size() >= 12 && view(head).substr(4, 4) == "ftyp") {
    out.container = Container::kMP4;
    return out;
  }
  if (head.startsWith("DSD ")) return sniffDSF(io, std::move(out));
  // Not an error yet: the reader still looks for an ID3v1 tag at the end. An empty or unreadable
  // stream also arrives here.
  out.container = Container::kUnknown;
  return out;
}

}  // namespace orvane::audiotag::internal
