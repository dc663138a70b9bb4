// Every frame of a tag block as plain values: the shared TagLib walk sniffs
// the container and takes TagLib's tags apart (reading through its buffered
// stream adapter); this file turns them into FrameTags. DSF is read by way
// of its ID3v2 chunk (TagLib 1.13 has no DSF support).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2header.h>
#include <taglib/mp4tag.h>

#include "audiotag/audiotag.h"
#include "audiotag/internal/taglib_walk.h"
#include "base/text.h"

namespace orvane::audiotag {

// Returned when the stream was recognised but holds no tags. Malformed and unrecognised streams
// get errors of their own, so a caller can tell an untagged file from a broken one.
const base::Error kErrNoTags = base::Error::Sentinel("no tags");

namespace {

using internal::AddXiphFields;
using internal::Bytes;
using internal::CoverMime;
using internal::DecodeID3v2Frame;
using internal::DecodeMP4Item;
using internal::FirstProperty;
using internal::ID3v1Fields;
using internal::ID3v1Offset;
using internal::ID3v2FrameKind;
using internal::ID3v2FrameParts;
using internal::kFrontCoverType;
using internal::MP4FileType;
using internal::MP4ItemParts;
using internal::MP4Key;
using internal::PictureTypeName;
using internal::StreamFile;
using internal::StreamIO;
using internal::Utf8;
using internal::WithID3v2At;
using TagLib::ByteVector;
using RawList = internal::RawList<RawValue>;

// Keeps the first front cover, else the first picture, of a tag block.
void offerPicture(std::optional<Picture>& slot, bool& slotIsFront, Picture pic, bool front) {
  // Offered a back cover, front A and then front B, the slot ends with front A: a front cover
  // replaces another picture, but nothing replaces a front cover. The caller keeps slotIsFront
  // beside the slot for the whole walk and starts it as false.
  if (slot && (slotIsFront || !front)) return;
  slot = std::move(pic);
  slotIsFront = front;
}

// The common fields through TagLib's uniform property names, the tag's own
// comment, year and track, and the properties a reader may read more from.
template <typename TagT>
void fillCommon(const TagT& tag, FrameTags& out) {
  const TagLib::PropertyMap props = tag.properties();
  internal::FillCommonTexts(props, out);
  out.comment = Utf8(tag.comment());
  // TagLib gives year and track as plain numbers, 0 when they are not set, so a total as in "3/12"
  // is found only in the properties copied below.
  out.year = tag.year();
  out.track = tag.track();
  for (const char* key : {"DATE", "TRACKNUMBER", "DISCNUMBER", "TRACKTOTAL", "TOTALTRACKS",
                          "DISCTOTAL", "TOTALDISCS", "LYRICS", "UNSYNCEDLYRICS"}) {
    // Every key of the list gets an entry, also when the tag lacks the property.
    out.properties[key] = FirstProperty(props, key);
  }
}

// --- ID3v2 ---

// Involved-people roles that are credit roles of their own; other roles
// stay under "TIPL".
std::optional<std::string> involvedRoleName(const std::string& role) {
  // Roles are compared in normalized form, so "DJ-Mix" matches "djmix". The name returned comes
  // from the role as written, trimmed and in upper case: "DJ-MIX".
  const std::string key = NormalizeTagKey(role);
  // The one role with another name: it shares "MIXER" with the role "mixer", so addPeople puts the
  // people of both in one list.
  if (key == "mix") return "MIXER";
  static constexpr std::string_view kRoles[] = {
      "arranger",          "composer",    "conductor", "djmix",    "engineer", "lyricist",
      "masteringengineer", "mixengineer", "mixer",     "producer", "remixer",  "writer"};
  for (auto r : kRoles) {
    if (key == r) return base::ToUpperSimple(base::TrimSpace(role));
  }
  return std::nullopt;
}

// People lists (TIPL, TMCL): pairs of role and names, in order.
void addPeople(RawList& raw, const ID3v2FrameParts& frame) {
  const bool musicians = frame.id == "TMCL";
  const std::vector<std::string>& fields = frame.texts;
  // A vector and not a map, so names stay in the order they first appear. The fields "producer",
  // "Ann", "mix", "Bob", "producer", "Cy" give PRODUCER with Ann and Cy, then MIXER with Bob.
  std::vector<std::pair<std::string, std::vector<std::string>>> byName;
  auto add = [&byName](const std::string& name, std::string person) {
    for (auto& [n, people] : byName) {
      if (n == name) {
        people.push_back(std::move(person));
        return;
      }
    }
    byName.push_back({name, {std::move(person)}});
  };
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    const std::string& role = *it;
    // The iterator moves on to the person here and past it in the loop header. A last role without
    // a person is dropped, and the check keeps the end from being dereferenced.
    if (++it == fields.end()) break;
    std::string person = *it;
    if (musicians) {
      // The role becomes part of the name, so "guitar" gives "PERFORMER:GUITAR" and each
      // instrument has its own list.
      add("PERFORMER:" + base::ToUpperSimple(base::TrimSpace(role)), std::move(person));
    } else if (auto name = involvedRoleName(role)) {
      add(*name, std::move(person));
    } else {
      add("TIPL", std::move(person));
    }
  }
  // Added only after all pairs are grouped, so each name reaches raw once with all its people.
  for (auto& [name, people] : byName) raw.add(name, std::move(people));
}

// Moves the texts out of f, so the caller must be done with them before this call.
void addID3v2Frame(RawList& raw, ID3v2FrameParts& f) {
  switch (f.kind) {
    case ID3v2FrameKind::kUserText: {
      // A user text goes by its description, as in "NARRATOR"; one with a blank description falls
      // back to the frame id.
      const std::string desc = std::string(base::TrimSpace(f.description));
      raw.add(desc.empty() ? f.id : desc, std::move(f.texts));
      return;
    }
    case ID3v2FrameKind::kText:
      if (f.id == "TIPL" || f.id == "TMCL") {
        addPeople(raw, f);
        return;
      }
      raw.add(f.id, std::move(f.texts));
      return;
    case ID3v2FrameKind::kComment:
    case ID3v2FrameKind::kLyrics:
      raw.add(f.id, RawComment{f.lang, f.description, f.text});
      return;
    case ID3v2FrameKind::kUserUrl:
      // Link frames have a description but no language, so that part stays empty.
      raw.add(f.id, RawComment{"", f.description, f.text});
      return;
    case ID3v2FrameKind::kPicture:
      // Only what describes the picture goes into the raw list; fromID3v2 offers the bytes for
      // out.picture.
      raw.add(f.id, RawPicture{f.mimeType, PictureTypeName(f.pictureType), f.description});
      return;
    case ID3v2FrameKind::kUniqueFileID:
      raw.add(f.id, RawUniqueFileID{f.owner, Bytes(f.data)});
      return;
    case ID3v2FrameKind::kPopularimeter: {
      // The rating (0-255) first, so that it is the number the value gives.
      std::string text = fmt::format("{}", f.rating);
      if (!f.email.empty()) text += " " + f.email;
      raw.add(f.id, std::move(text));
      return;
    }
    case ID3v2FrameKind::kPrivate:
    case ID3v2FrameKind::kUnknown:
      raw.add(f.id, RawBytes{Bytes(f.data)});
      return;
    case ID3v2FrameKind::kUrl:
    case ID3v2FrameKind::kOther:
      raw.add(f.id, f.text);
      return;
  }
}

FrameTags fromID3v2(const TagLib::ID3v2::Tag& tag, std::string fileType) {
  FrameTags out;
  // The version in the tag's own header: major version 3 gives "id3v2.3".
  out.format = fmt::format("id3v2.{}", tag.header()->majorVersion());
  out.fileType = std::move(fileType);
  fillCommon(tag, out);
  RawList raw;
  bool front = false;
  for (const TagLib::ID3v2::Frame* frame : tag.frameList()) {
    ID3v2FrameParts f = DecodeID3v2Frame(*frame);
    // Keeps the first lyrics that are not empty; an empty lyrics frame leaves the place open for a
    // later one. This and the picture are taken before addID3v2Frame, which may move parts out of
    // f.
    if (f.kind == ID3v2FrameKind::kLyrics && out.lyricsFrame.empty()) out.lyricsFrame = f.text;
    if (f.kind == ID3v2FrameKind::kPicture) {
      offerPicture(
          out.picture, front,
          Picture{f.mimeType, PictureTypeName(f.pictureType), f.description, Bytes(f.data)},
          f.pictureType == kFrontCoverType);
    }
    addID3v2Frame(raw, f);
  }
  out.raw = raw.take();
  return out;
}

// --- ID3v1 ---

FrameTags fromID3v1(const TagLib::ID3v1::Tag& tag, std::string fileType) {
  FrameTags out;
  out.format = "id3v1";
  out.fileType = std::move(fileType);
  fillCommon(tag, out);
  RawList raw;
  for (auto& [name, text] : ID3v1Fields(tag)) raw.add(name, std::move(text));
  out.raw = raw.take();
  return out;
}

// True for an MPEG audio frame sync at the start (MP3, ADTS AAC).
bool mpegSync(const ByteVector& head) {
  // The sync is eleven set bits: all of the first byte and the top three of the second. FF FB
  // passes, since FB & E0 = E0, while "ID" does not. The casts matter because char may be signed.
  return head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF &&
         (static_cast<unsigned char>(head[1]) & 0xE0) == 0xE0;
}

// True when the caller finds an audio frame header within the first 64 KiB:
// an untagged MP3 that begins with padding or junk is still an MP3.
bool audioNearStart(StreamIO& io, const AudioFrameCheck& isAudio) {
  // The check is optional for the caller; without one nothing is read and the stream counts as
  // having no audio.
  if (!isAudio) return false;
  // Earlier probing may have left the position anywhere, so the block is read from the very start.
  io.seek(0, TagLib::IOStream::Beginning);
  const ByteVector block = io.readBlock(64 * 1024);
  // The view points into block, so isAudio may use it only during the call.
  return isAudio(std::string_view(block.data(), block.size()));
}

// --- Vorbis comments (FLAC, Ogg) ---

void addXiphPictures(FrameTags& out, const TagLib::List<TagLib::FLAC::Picture*>& pictures) {
  // Starts a new choice with front = false, so out.picture should still be empty here, as it is in
  // both callers.
  bool front = false;
  for (const TagLib::FLAC::Picture* p : pictures) {
    offerPicture(out.picture, front,
                 Picture{Utf8(p->mimeType()), PictureTypeName(static_cast<int>(p->type())),
                         Utf8(p->description()), Bytes(p->data())},
                 static_cast<int>(p->type()) == kFrontCoverType);
  }
}

FrameTags fromXiph(const TagLib::Ogg::XiphComment& comment, std::string fileType) {
  FrameTags out;
  out.format = "vorbis";
  out.fileType = std::move(fileType);
  // Pictures are not filled in here: FLAC also keeps them in blocks outside the comment, so each
  // caller adds its own list.
  fillCommon(comment, out);
  RawList raw;
  AddXiphFields(raw, comment);
  out.raw = raw.take();
  return out;
}

// --- MP4 ---

// The first cover (by its MIME type) or blob of an item stands for it.
RawValue mp4ItemValue(MP4ItemParts item) {
  // The item is taken by value, so its texts and scalar can be moved out. The front() calls need a
  // list with at least one element, which DecodeMP4Item has to ensure when it sets these kinds.
  switch (item.kind) {
    case MP4ItemParts::Kind::kTexts:
      return std::move(item.texts);
    case MP4ItemParts::Kind::kCovers:
      return RawPicture{CoverMime(item.covers.front().format()), "", ""};
    case MP4ItemParts::Kind::kBlobs:
      return RawBytes{Bytes(item.blobs.front())};
    case MP4ItemParts::Kind::kScalar:
      return std::move(item.scalar);
    case MP4ItemParts::Kind::kNone:
      break;
  }
  return std::string();
}

// What the shared container walk calls for each container.
struct Reader {
  // Only a reference, so a Reader must not outlive the check given to ReadFrames.
  const AudioFrameCheck& isAudio;

  base::Result<FrameTags> id3v2(StreamIO& io, long offset, std::string fileType) {
    return WithID3v2At(io, offset, [&](const TagLib::ID3v2::Tag& tag) -> base::Result<FrameTags> {
      // A tag with no title, artist or other common field still counts when it has frames, for
      // instance a lone picture.
      if (tag.isEmpty() && tag.frameList().isEmpty()) return kErrNoTags;
      return fromID3v2(tag, std::move(fileType));
    });
  }

  base::Result<FrameTags> flac(StreamIO& io) {
    // The last argument turns off the reading of audio properties, which tags do not need. The
    // file borrows io and does not own it.
    TagLib::FLAC::File file(&io, TagLib::ID3v2::FrameFactory::instance(), false);
    if (!file.isValid()) return base::Error::New("malformed FLAC stream");
    FrameTags out;
    // The first tag with content wins: Vorbis comment, then ID3v2, then ID3v1. An empty Vorbis
    // comment does not hide the tags after it.
    if (file.hasXiphComment() && !file.xiphComment()->isEmpty()) {
      out = fromXiph(*file.xiphComment(), "flac");
    } else if (file.hasID3v2Tag()) {
      out = fromID3v2(*file.ID3v2Tag(), "flac");
    } else if (file.hasID3v1Tag()) {
      out = fromID3v1(*file.ID3v1Tag(), "flac");
    } else if (file.pictureList().isEmpty()) {
      return kErrNoTags;
    } else {
      // The file has pictures but no tag, so the record holds little more than the picture added
      // below.
      out.format = "vorbis";
      out.fileType = "flac";
    }
    // The picture blocks count only when the chosen tag brought no picture, as an ID3v2 tag may
    // have done.
    if (!out.picture) addXiphPictures(out, file.pictureList());
    return out;
  }

  template <typename FileT>
  base::Result<FrameTags> ogg(StreamIO& io) {
    FileT file(&io, false);
    if (!file.isValid() || file.tag() == nullptr) return base::Error::New("malformed Ogg stream");
    TagLib::Ogg::XiphComment& comment = *file.tag();
    // A comment with only a cover has no fields but is still worth reading, so both must be
    // missing.
    if (comment.fieldCount() == 0 && comment.pictureList().isEmpty()) return kErrNoTags;
    FrameTags out = fromXiph(comment, "ogg");
    addXiphPictures(out, comment.pictureList());
    return out;
  }

  base::Result<FrameTags> mp4(StreamIO& io, const ByteVector& head) {
    // Unlike for FLAC and Ogg, audio properties are read here, in the fast style, before the file
    // goes to MP4FileType.
    TagLib::MP4::File file(&io, true, TagLib::AudioProperties::Fast);
    if (!file.isValid()) return base::Error::New("malformed MP4 stream");
    if (!file.hasMP4Tag() || file.tag()->isEmpty()) return kErrNoTags;
    const TagLib::MP4::Tag& tag = *file.tag();
    FrameTags out;
    out.format = "mp4";
    out.fileType = MP4FileType(file, head, /*withM4P=*/false);
    fillCommon(tag, out);
    RawList raw;
    for (const auto& [name, item] : tag.itemMap()) {
      const std::string key = Utf8(name);
      raw.add(MP4Key(key), mp4ItemValue(DecodeMP4Item(key, item)));
      if (key == "covr") {
        for (const auto& cover : item.toCoverArtList()) {
          // Covers without data are passed over, so the picture is the first one with bytes, while
          // the raw entry gives the MIME type of the first cover of all. MP4 covers carry no type
          // of their own and are all named "Front Cover".
          if (cover.data().isEmpty()) continue;
          out.picture = Picture{CoverMime(cover.format()), "Front Cover", "", Bytes(cover.data())};
          break;
        }
      }
    }
    out.raw = raw.take();
    return out;
  }

  base::Result<FrameTags> noTags() { return kErrNoTags; }

  // An ID3v1 tag at the end, or else an MPEG stream with no tags at all.
  base::Result<FrameTags> unknown(StreamIO& io, const ByteVector& head) {
    if (auto offset = ID3v1Offset(io)) {
      // TagLib's ID3v1 tag reads through a File at a given offset, so the stream is wrapped in one
      // that must live as long as the tag is being read.
      StreamFile file(&io);
      TagLib::ID3v1::Tag tag(&file, *offset);
      return fromID3v1(tag, "mp3");
    }
    // The test on the two head bytes costs nothing, so it goes first; up to 64 KiB are read only
    // when it fails. Either way audio without tags gives kErrNoTags, and anything else is an
    // unknown stream.
    if (mpegSync(head) || audioNearStart(io, isAudio)) return kErrNoTags;
    return base::Error::New("unrecognised audio stream");
  }
};

}  // namespace

// Makes spellings of one key equal: "Album Artist", "album_artist" and "ALBUM-ARTIST" all give
// "albumartist". A key made only of the dropped characters gives an empty string.
std::string NormalizeTagKey(std::string_view key) {
  const std::string lower = base::ToLowerSimple(base::TrimSpace(key));
  std::string out;
  out.reserve(lower.size());
  for (char c : lower) {
    switch (c) {
      case ' ':
      case '(':
      case ')':
      case '-':
      case '.':
      case '/':
      case ':':
      case '\\':
      case '_':
        break;
      default:
        out += c;
    }
  }
  return out;
}

base::Result<FrameTags> ReadFrames(const base::Context& ctx, core::ReadSeekCloser& stream,
                                   const AudioFrameCheck& isAudio) {
  // The lambda and the Reader hold isAudio by reference, which is valid because the whole read
  // ends before this returns. ReadByContainer tells the container and calls the matching Reader
  // method, whose result or error comes back through ReadGuarded.
  return internal::ReadGuarded<FrameTags>(ctx, stream, [&isAudio](StreamIO& io) {
    Reader reader{isAudio};
    return internal::ReadByContainer(io, reader);
  });
}

}  // namespace orvane::audiotag
