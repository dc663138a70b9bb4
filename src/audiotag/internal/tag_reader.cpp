// The audio tag reader: the shared TagLib walk sniffs the container and
// takes TagLib's tags apart; this file turns them into StreamTags, every raw
// value in its text form. DSF is read by way of its ID3v2 chunk (TagLib 1.13
// has no DSF support).
#include "audiotag/internal/tag_reader.h"

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2header.h>
#include <taglib/mp4tag.h>

#include "audiotag/internal/taglib_walk.h"
#include "base/text.h"

namespace orvane::audiotag::internal {

namespace {

using TagLib::ByteVector;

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

std::string joinedTexts(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += "; ";
    out += t;
  }
  return out;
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

using RawTags = RawList<std::vector<std::string>>;

std::vector<RawTag> rawTags(RawTags& raw) {
  std::vector<RawTag> out;
  for (auto& [key, texts] : raw.take()) out.push_back(RawTag{std::move(key), std::move(texts)});
  return out;
}

// The common fields, through TagLib's uniform property names.
template <typename TagT>
void fillCommon(const TagT& tag, StreamTags& out) {
  const TagLib::PropertyMap props = tag.properties();
  FillCommonTexts(props, out);
  out.year = tag.year();
  out.track = tag.track();
  out.disc = leadingInt(FirstProperty(props, "DISCNUMBER"));
}

// --- ID3v2 ---

// Every frame goes by its frame identifier, its value in text form.
std::vector<std::string> id3v2FrameTexts(const ID3v2FrameParts& f) {
  switch (f.kind) {
    case ID3v2FrameKind::kUserText:
      return {describedText("", f.description, joinedTexts(f.texts))};
    case ID3v2FrameKind::kText:
      return f.texts;
    case ID3v2FrameKind::kComment:
    case ID3v2FrameKind::kLyrics:
      return {describedText(f.lang, f.description, f.text)};
    case ID3v2FrameKind::kUserUrl:
      return {describedText("", f.description, f.text)};
    case ID3v2FrameKind::kPicture:
      return {spaced({f.mimeType, PictureTypeName(f.pictureType), f.description})};
    case ID3v2FrameKind::kUniqueFileID:
      return {spaced({f.owner, Bytes(f.data)})};
    case ID3v2FrameKind::kPrivate:
      return {spaced({f.owner, BytesText(Bytes(f.data))})};
    case ID3v2FrameKind::kUnknown:
      return {BytesText(Bytes(f.data))};
    case ID3v2FrameKind::kUrl:
    case ID3v2FrameKind::kPopularimeter:
    case ID3v2FrameKind::kOther:
      return {f.text};
  }
  return {f.text};
}

StreamTags fromID3v2(const TagLib::ID3v2::Tag& tag, std::string fileType) {
  StreamTags out;
  out.format = fmt::format("id3v2.{}", tag.header()->majorVersion());
  out.fileType = std::move(fileType);
  fillCommon(tag, out);
  RawTags raw;
  for (const TagLib::ID3v2::Frame* frame : tag.frameList()) {
    ID3v2FrameParts parts = DecodeID3v2Frame(*frame);
    raw.add(parts.id, id3v2FrameTexts(parts));
  }
  out.raw = rawTags(raw);
  return out;
}

// --- ID3v1 ---

StreamTags fromID3v1(const TagLib::ID3v1::Tag& tag, std::string fileType) {
  StreamTags out;
  out.format = "id3v1";
  out.fileType = std::move(fileType);
  fillCommon(tag, out);
  RawTags raw;
  for (auto& [name, text] : ID3v1Fields(tag)) raw.add(name, {std::move(text)});
  out.raw = rawTags(raw);
  return out;
}

// --- Vorbis comments (FLAC, Ogg) ---

StreamTags fromXiph(const TagLib::Ogg::XiphComment& comment, std::string fileType) {
  StreamTags out;
  out.format = "vorbis";
  out.fileType = std::move(fileType);
  fillCommon(comment, out);
  RawTags raw;
  AddXiphFields(raw, comment);
  out.raw = rawTags(raw);
  return out;
}

// --- MP4 ---

// Every cover as its MIME type (its bytes when the format is unknown), every
// blob as bytes.
std::vector<std::string> mp4ItemTexts(MP4ItemParts item) {
  std::vector<std::string> out;
  switch (item.kind) {
    case MP4ItemParts::Kind::kTexts:
      return std::move(item.texts);
    case MP4ItemParts::Kind::kCovers:
      for (const auto& cover : item.covers) {
        std::string mime = CoverMime(cover.format());
        out.push_back(mime.empty() ? BytesText(Bytes(cover.data())) : std::move(mime));
      }
      break;
    case MP4ItemParts::Kind::kBlobs:
      for (const auto& b : item.blobs) out.push_back(BytesText(Bytes(b)));
      break;
    case MP4ItemParts::Kind::kScalar:
      out.push_back(std::move(item.scalar));
      break;
    case MP4ItemParts::Kind::kNone:
      break;
  }
  return out;
}

// What the shared container walk calls for each container.
struct Reader {
  base::Result<StreamTags> id3v2(StreamIO& io, long offset, std::string fileType) {
    return WithID3v2At(io, offset, [&](const TagLib::ID3v2::Tag& tag) -> base::Result<StreamTags> {
      return fromID3v2(tag, std::move(fileType));
    });
  }

  base::Result<StreamTags> flac(StreamIO& io) {
    TagLib::FLAC::File file(&io, TagLib::ID3v2::FrameFactory::instance(), false);
    if (!file.isValid()) return base::Error::New("malformed FLAC stream");
    if (file.hasXiphComment()) return fromXiph(*file.xiphComment(), "flac");
    if (file.hasID3v2Tag()) return fromID3v2(*file.ID3v2Tag(), "flac");
    if (file.hasID3v1Tag()) return fromID3v1(*file.ID3v1Tag(), "flac");
    return kErrNoTags;
  }

  template <typename FileT>
  base::Result<StreamTags> ogg(StreamIO& io) {
    FileT file(&io, false);
    if (!file.isValid() || file.tag() == nullptr) return base::Error::New("malformed Ogg stream");
    return fromXiph(*file.tag(), "ogg");
  }

  base::Result<StreamTags> mp4(StreamIO& io, const ByteVector& head) {
    TagLib::MP4::File file(&io, true, TagLib::AudioProperties::Fast);
    if (!file.isValid()) return base::Error::New("malformed MP4 stream");
    if (!file.hasMP4Tag()) return kErrNoTags;
    const TagLib::MP4::Tag& tag = *file.tag();
    StreamTags out;
    out.format = "mp4";
    out.fileType = MP4FileType(file, head, /*withM4P=*/true);
    fillCommon(tag, out);
    RawTags raw;
    for (const auto& [name, item] : tag.itemMap()) {
      const std::string key = Utf8(name);
      raw.add(MP4Key(key), mp4ItemTexts(DecodeMP4Item(key, item)));
    }
    out.raw = rawTags(raw);
    return out;
  }

  base::Result<StreamTags> noTags() { return kErrNoTags; }

  // An ID3v1 tag in the last 128 bytes; the last resort for streams that
  // begin with no known signature (MP3 without ID3v2).
  base::Result<StreamTags> unknown(StreamIO& io, const ByteVector& /*head*/) {
    if (auto offset = ID3v1Offset(io)) {
      StreamFile file(&io);
      TagLib::ID3v1::Tag tag(&file, *offset);
      return fromID3v1(tag, "mp3");
    }
    return base::Error::New("unrecognised audio stream");
  }
};

}  // namespace

base::Result<StreamTags> ReadStreamTags(const base::Context& ctx, core::ReadSeekCloser& stream) {
  return ReadGuarded<StreamTags>(ctx, stream, [](StreamIO& io) {
    Reader reader;
    return ReadByContainer(io, reader);
  });
}

}  // namespace orvane::audiotag::internal
