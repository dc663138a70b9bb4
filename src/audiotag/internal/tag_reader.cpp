// The audio tag reader: sniffs the container from the first bytes of the
// stream, lets TagLib parse it, and turns TagLib's tags into StreamTags. DSF
// is read here (TagLib 1.13 has no DSF support): its header points at an
// ID3v2 chunk, which TagLib's ID3v2 parser reads.
#include "audiotag/internal/tag_reader.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2frame.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4item.h>
#include <taglib/mp4properties.h>
#include <taglib/mp4tag.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/privateframe.h>
#include <taglib/speexfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/uniquefileidentifierframe.h>
#include <taglib/unknownframe.h>
#include <taglib/unsynchronizedlyricsframe.h>
#include <taglib/urllinkframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include "audiotag/internal/taglib_stream.h"
#include "base/text.h"

namespace orvane::audiotag::internal {

const base::Error kErrNoTags = base::Error::Sentinel("no tags");

namespace {

using TagLib::ByteVector;

// A TagLib::File with no format of its own: it gives the ID3v1 and ID3v2
// parsers, which read through a File, access to our stream.
class StreamFile final : public TagLib::File {
 public:
  explicit StreamFile(TagLib::IOStream* stream) : TagLib::File(stream) {}
  TagLib::Tag* tag() const override { return nullptr; }
  TagLib::AudioProperties* audioProperties() const override { return nullptr; }
  bool save() override { return false; }
};

std::string utf8(const TagLib::String& s) { return s.to8Bit(true); }

std::vector<std::string> texts(const TagLib::StringList& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& s : list) out.push_back(utf8(s));
  return out;
}

std::string joined(const TagLib::StringList& list) {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out += "; ";
    out += utf8(s);
  }
  return out;
}

std::string_view view(const ByteVector& b) { return {b.data(), b.size()}; }

// Bytes as text: lower-case hexadecimal up to 256 bytes, a count beyond.
std::string bytesText(const ByteVector& b) {
  if (b.size() > 256) return fmt::format("<{} bytes>", b.size());
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : view(b)) fmt::format_to(std::back_inserter(out), "{:02x}", c);
  return out;
}

// Parts of a text, joined by single blanks, empty parts left out.
std::string spaced(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) {
    const auto t = base::TrimSpace(p);
    if (t.empty()) continue;
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

// The text form of a comment-like value (comments, lyrics, user texts and
// links): "lang=...", "description=..." and the text, each only when it is
// not blank, joined by " | ".
std::string describedText(std::string_view lang, std::string_view description,
                          std::string_view text) {
  std::string out;
  auto add = [&out](std::string_view part) {
    if (!out.empty()) out += " | ";
    out += part;
  };
  if (!base::TrimSpace(lang).empty()) add(fmt::format("lang={}", lang));
  if (!base::TrimSpace(description).empty()) add(fmt::format("description={}", description));
  if (!base::TrimSpace(text).empty()) add(text);
  return out;
}

// An ID3v2 language code; the empty text for the blank or zero-filled code.
std::string language(const ByteVector& code) {
  std::string out;
  for (char c : view(code)) {
    if (c != '\0' && c != ' ') out += c;
  }
  return out;
}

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

std::string pictureType(int type) {
  if (type >= 0 && type < static_cast<int>(kPictureTypes.size())) {
    return std::string(kPictureTypes[static_cast<std::size_t>(type)]);
  }
  return fmt::format("{}", type);
}

// The decimal number at the start of a trimmed text ("3/12" gives 3).
int64_t leadingInt(std::string_view s) {
  s = base::TrimSpace(s);
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    if (n > (INT64_MAX - (c - '0')) / 10) return INT64_MAX;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Collects raw tags, keeping keys unique.
class RawList {
 public:
  void add(const std::string& key, std::vector<std::string> values) {
    std::string unique = key;
    if (taken_.contains(unique)) {
      int& next = next_[key];  // per name, so many repeats stay cheap
      do {
        unique = fmt::format("{}_{}", key, ++next);
      } while (taken_.contains(unique));
    }
    taken_.insert(unique);
    out_.push_back(RawTag{std::move(unique), std::move(values)});
  }
  std::vector<RawTag> take() { return std::move(out_); }

 private:
  std::set<std::string> taken_;
  std::map<std::string, int> next_;
  std::vector<RawTag> out_;
};

// The common fields, through TagLib's uniform property names.
template <typename TagT>
void fillCommon(const TagT& tag, StreamTags& out) {
  const TagLib::PropertyMap props = tag.properties();
  auto field = [&props](const char* key) -> std::string {
    auto it = props.find(key);
    return it == props.end() ? std::string() : joined(it->second);
  };
  out.title = field("TITLE");
  out.album = field("ALBUM");
  out.artist = field("ARTIST");
  out.albumArtist = field("ALBUMARTIST");
  out.composer = field("COMPOSER");
  out.genre = field("GENRE");
  out.year = tag.year();
  out.track = tag.track();
  auto disc = props.find("DISCNUMBER");
  if (disc != props.end() && !disc->second.isEmpty()) {
    out.disc = leadingInt(utf8(disc->second.front()));
  }
}

// --- ID3v2 ---

std::vector<std::string> id3v2FrameTexts(const TagLib::ID3v2::Frame& frame) {
  using namespace TagLib::ID3v2;
  if (auto* f = dynamic_cast<const UserTextIdentificationFrame*>(&frame)) {
    // The frame's first field is its description.
    TagLib::StringList values = f->fieldList();
    if (!values.isEmpty()) values.erase(values.begin());
    return {describedText("", utf8(f->description()), joined(values))};
  }
  if (auto* f = dynamic_cast<const TextIdentificationFrame*>(&frame)) {
    return texts(f->fieldList());
  }
  if (auto* f = dynamic_cast<const CommentsFrame*>(&frame)) {
    return {describedText(language(f->language()), utf8(f->description()), utf8(f->text()))};
  }
  if (auto* f = dynamic_cast<const UnsynchronizedLyricsFrame*>(&frame)) {
    return {describedText(language(f->language()), utf8(f->description()), utf8(f->text()))};
  }
  if (auto* f = dynamic_cast<const UserUrlLinkFrame*>(&frame)) {
    return {describedText("", utf8(f->description()), utf8(f->url()))};
  }
  if (auto* f = dynamic_cast<const UrlLinkFrame*>(&frame)) {
    return {utf8(f->url())};
  }
  if (auto* f = dynamic_cast<const AttachedPictureFrame*>(&frame)) {
    return {spaced(
        {utf8(f->mimeType()), pictureType(static_cast<int>(f->type())), utf8(f->description())})};
  }
  if (auto* f = dynamic_cast<const UniqueFileIdentifierFrame*>(&frame)) {
    return {spaced({utf8(f->owner()), std::string(view(f->identifier()))})};
  }
  if (auto* f = dynamic_cast<const PrivateFrame*>(&frame)) {
    return {spaced({utf8(f->owner()), bytesText(f->data())})};
  }
  if (auto* f = dynamic_cast<const UnknownFrame*>(&frame)) {
    return {bytesText(f->data())};
  }
  return {utf8(frame.toString())};
}

// True for a well-formed ID3v2 header: "ID3", a known major version, a
// revision below 0xFF and a synchsafe size.
bool validID3v2Header(const ByteVector& h) {
  if (h.size() < 10 || !h.startsWith("ID3")) return false;
  const auto major = static_cast<unsigned char>(h[3]);
  if (major < 2 || major > 4 || static_cast<unsigned char>(h[4]) == 0xFF) return false;
  for (int i = 6; i < 10; ++i) {
    if (static_cast<unsigned char>(h[i]) >= 0x80) return false;
  }
  return true;
}

// The offset just past an ID3v2 tag whose valid header starts at 0.
int64_t id3v2End(const ByteVector& h) {
  int64_t size = 0;
  for (int i = 6; i < 10; ++i) size = (size << 7) | static_cast<unsigned char>(h[i]);
  const bool footer = (static_cast<unsigned char>(h[5]) & 0x10) != 0;
  return 10 + size + (footer ? 10 : 0);
}

StreamTags fromID3v2(const TagLib::ID3v2::Tag& tag, std::string fileType) {
  StreamTags out;
  out.format = fmt::format("id3v2.{}", tag.header()->majorVersion());
  out.fileType = std::move(fileType);
  fillCommon(tag, out);
  RawList raw;
  for (const TagLib::ID3v2::Frame* frame : tag.frameList()) {
    raw.add(std::string(view(frame->frameID())), id3v2FrameTexts(*frame));
  }
  out.raw = raw.take();
  return out;
}

// The ID3v2 tag whose header is at `offset`.
base::Result<StreamTags> readID3v2At(StreamIO& io, long offset, std::string fileType) {
  io.seek(offset, TagLib::IOStream::Beginning);
  if (!validID3v2Header(io.readBlock(10))) {
    return base::errorf("malformed ID3v2 header at offset {}", offset);
  }
  StreamFile file(&io);
  TagLib::ID3v2::Tag tag(&file, offset);
  return fromID3v2(tag, std::move(fileType));
}

// --- ID3v1 ---

StreamTags fromID3v1(const TagLib::ID3v1::Tag& tag, std::string fileType) {
  StreamTags out;
  out.format = "id3v1";
  out.fileType = std::move(fileType);
  fillCommon(tag, out);
  RawList raw;
  // ID3v1 has fixed fields and no frame names; the fields' own names serve.
  raw.add("title", {utf8(tag.title())});
  raw.add("artist", {utf8(tag.artist())});
  raw.add("album", {utf8(tag.album())});
  if (tag.year() > 0) raw.add("year", {fmt::format("{}", tag.year())});
  raw.add("comment", {utf8(tag.comment())});
  if (tag.track() > 0) raw.add("track", {fmt::format("{}", tag.track())});
  raw.add("genre", {utf8(tag.genre())});
  out.raw = raw.take();
  return out;
}

// An ID3v1 tag in the last 128 bytes; the last resort for streams that
// begin with no known signature (MP3 without ID3v2).
base::Result<StreamTags> readID3v1(StreamIO& io) {
  const long size = io.length();
  if (size >= 128) {
    io.seek(size - 128, TagLib::IOStream::Beginning);
    if (io.readBlock(3) == ByteVector("TAG")) {
      StreamFile file(&io);
      TagLib::ID3v1::Tag tag(&file, size - 128);
      return fromID3v1(tag, "mp3");
    }
  }
  return base::Error::New("unrecognised audio stream");
}

// --- Vorbis comments (FLAC, Ogg) ---

StreamTags fromXiph(const TagLib::Ogg::XiphComment& comment, std::string fileType) {
  StreamTags out;
  out.format = "vorbis";
  out.fileType = std::move(fileType);
  fillCommon(comment, out);
  RawList raw;
  for (const auto& [key, values] : comment.fieldListMap()) raw.add(utf8(key), texts(values));
  out.raw = raw.take();
  return out;
}

base::Result<StreamTags> readFLAC(StreamIO& io) {
  TagLib::FLAC::File file(&io, TagLib::ID3v2::FrameFactory::instance(), false);
  if (!file.isValid()) return base::Error::New("malformed FLAC stream");
  if (file.hasXiphComment()) return fromXiph(*file.xiphComment(), "flac");
  if (file.hasID3v2Tag()) return fromID3v2(*file.ID3v2Tag(), "flac");
  if (file.hasID3v1Tag()) return fromID3v1(*file.ID3v1Tag(), "flac");
  return kErrNoTags;
}

template <typename FileT>
base::Result<StreamTags> readOggFile(StreamIO& io) {
  FileT file(&io, false);
  if (!file.isValid() || file.tag() == nullptr) return base::Error::New("malformed Ogg stream");
  return fromXiph(*file.tag(), "ogg");
}

// The codec is named by the first packet of the first page.
base::Result<StreamTags> readOgg(StreamIO& io, const ByteVector& head) {
  if (head.size() < 27) return base::Error::New("malformed Ogg stream");
  const unsigned int packet = 27 + static_cast<unsigned char>(head[26]);
  auto startsWith = [&](std::string_view magic) {
    return head.size() >= packet + magic.size() && view(head).substr(packet, magic.size()) == magic;
  };
  if (startsWith("\x01vorbis")) return readOggFile<TagLib::Ogg::Vorbis::File>(io);
  if (startsWith("OpusHead")) return readOggFile<TagLib::Ogg::Opus::File>(io);
  if (startsWith("\x7f"
                 "FLAC"))
    return readOggFile<TagLib::Ogg::FLAC::File>(io);
  if (startsWith("Speex   ")) return readOggFile<TagLib::Ogg::Speex::File>(io);
  return base::Error::New("unsupported Ogg codec");
}

// --- MP4 ---

// The text of one MP4 item. TagLib keeps each item in the type its atom
// name implies; 1.13 offers no type query, so the names decide which
// accessor is meaningful (the same names TagLib parses as numbers).
std::vector<std::string> mp4ItemTexts(const std::string& name, const TagLib::MP4::Item& item) {
  if (auto list = item.toStringList(); !list.isEmpty()) return texts(list);
  if (auto covers = item.toCoverArtList(); !covers.isEmpty()) {
    std::vector<std::string> out;
    for (const auto& cover : covers) {
      switch (cover.format()) {
        case TagLib::MP4::CoverArt::JPEG:
          out.emplace_back("image/jpeg");
          break;
        case TagLib::MP4::CoverArt::PNG:
          out.emplace_back("image/png");
          break;
        case TagLib::MP4::CoverArt::GIF:
          out.emplace_back("image/gif");
          break;
        case TagLib::MP4::CoverArt::BMP:
          out.emplace_back("image/bmp");
          break;
        default:
          out.push_back(bytesText(cover.data()));
          break;
      }
    }
    return out;
  }
  if (auto blobs = item.toByteVectorList(); !blobs.isEmpty()) {
    std::vector<std::string> out;
    for (const auto& b : blobs) out.push_back(bytesText(b));
    return out;
  }
  auto is = [&name](std::initializer_list<std::string_view> names) {
    for (auto n : names) {
      if (name == n) return true;
    }
    return false;
  };
  if (is({"trkn", "disk"})) {
    const auto pair = item.toIntPair();
    if (pair.second > 0) return {fmt::format("{}/{}", pair.first, pair.second)};
    return {fmt::format("{}", pair.first)};
  }
  if (is({"cpil", "pgap", "pcst", "hdvd", "shwm"})) return {item.toBool() ? "true" : "false"};
  if (is({"tmpo", "\u00a9mvi", "\u00a9mvc", "rate"})) return {fmt::format("{}", item.toInt())};
  if (is({"tvsn", "tves", "cnID", "sfID", "atID", "geID", "cmID"})) {
    return {fmt::format("{}", item.toUInt())};
  }
  if (is({"plID"})) return {fmt::format("{}", item.toLongLong())};
  if (is({"stik", "rtng", "akID"})) return {fmt::format("{}", item.toByte())};
  return {};
}

// A freeform item "----:mean:name" goes by its name, the part that says
// what it holds ("----:com.apple.iTunes:NARRATOR" is "NARRATOR").
std::string mp4Key(const std::string& name) {
  constexpr std::string_view kFreeform = "----:";
  if (name.starts_with(kFreeform)) {
    const auto colon = name.find(':', kFreeform.size());
    if (colon != std::string::npos && colon + 1 < name.size()) return name.substr(colon + 1);
  }
  return name;
}

// The MP4 family's type: ALAC by its codec, otherwise by the major brand.
std::string mp4FileType(const TagLib::MP4::File& file, const ByteVector& head) {
  const auto* props = file.audioProperties();
  if (props != nullptr && props->codec() == TagLib::MP4::Properties::ALAC) return "alac";
  const auto brand = view(head).substr(8, 4);
  if (brand == "M4B ") return "m4b";
  if (brand == "M4P ") return "m4p";
  return "m4a";
}

base::Result<StreamTags> readMP4(StreamIO& io, const ByteVector& head) {
  TagLib::MP4::File file(&io, true, TagLib::AudioProperties::Fast);
  if (!file.isValid()) return base::Error::New("malformed MP4 stream");
  if (!file.hasMP4Tag()) return kErrNoTags;
  const TagLib::MP4::Tag& tag = *file.tag();
  StreamTags out;
  out.format = "mp4";
  out.fileType = mp4FileType(file, head);
  fillCommon(tag, out);
  RawList raw;
  for (const auto& [name, item] : tag.itemMap()) {
    const std::string key = utf8(name);
    raw.add(mp4Key(key), mp4ItemTexts(key, item));
  }
  out.raw = raw.take();
  return out;
}

// --- DSF ---

// The "DSD " chunk: identifier, chunk size (28), file size and the offset of
// the metadata chunk (0 when there is none), all little-endian.
base::Result<StreamTags> readDSF(StreamIO& io, const ByteVector& head) {
  if (head.size() < 28 || head.toLongLong(4U, false) != 28) {
    return base::Error::New("malformed DSF header");
  }
  const long long metadata = head.toLongLong(20U, false);
  if (metadata == 0) return kErrNoTags;
  if (metadata < 28 || metadata > io.length() - 10) {
    return base::errorf("DSF metadata offset {} is outside the file", metadata);
  }
  return readID3v2At(io, static_cast<long>(metadata), "dsf");
}

base::Result<StreamTags> readStream(StreamIO& io) {
  io.seek(0, TagLib::IOStream::Beginning);
  const ByteVector head = io.readBlock(64);
  if (head.startsWith("ID3")) {
    if (!validID3v2Header(head)) return base::Error::New("malformed ID3v2 header");
    // A FLAC stream may sit behind an ID3v2 tag; the FLAC parser reads both.
    io.seek(static_cast<long>(id3v2End(head)), TagLib::IOStream::Beginning);
    if (io.readBlock(4) == ByteVector("fLaC")) return readFLAC(io);
    return readID3v2At(io, 0, "mp3");
  }
  if (head.startsWith("fLaC")) return readFLAC(io);
  if (head.startsWith("OggS")) return readOgg(io, head);
  if (head.size() >= 12 && view(head).substr(4, 4) == "ftyp") return readMP4(io, head);
  if (head.startsWith("DSD ")) return readDSF(io, head);
  return readID3v1(io);
}

}  // namespace

base::Result<StreamTags> ReadStreamTags(const base::Context& ctx, core::ReadSeekCloser& stream) {
  StreamIO io(ctx, stream);
  base::Result<StreamTags> out = base::Error::New("unread");
  try {
    out = readStream(io);
  } catch (const std::exception& e) {
    return base::errorf("tag reader: {}", e.what());
  } catch (...) {
    return base::Error::New("tag reader: unknown exception");
  }
  // A failed read may leave TagLib with a partial tag; do not pass it on.
  if (io.err()) return io.err();
  return out;
}

}  // namespace orvane::audiotag::internal
