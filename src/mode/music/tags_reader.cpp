// The embedded-tag reader: the audiotag package's shared TagLib walk sniffs
// the container and takes TagLib's tags apart (reading through its buffered
// stream adapter); this file turns them into ReaderMetadata. DSF is read by
// way of its ID3v2 chunk (TagLib 1.13 has no DSF support).
//
// Raw names: ID3v2 frames go by their frame identifier, except user text
// frames, which go by their description ("REPLAYGAIN_TRACK_GAIN",
// "MusicBrainz Album Id"), and the people lists, which go by role: each
// musician credit as "PERFORMER:<INSTRUMENT>", each involved person as the
// role's name ("ENGINEER", "PRODUCER") when it is a known credit role, else
// under "TIPL". This is what the evidence builder matches names against.
#include "mode/music/tags_reader.h"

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

#include "audiotag/internal/taglib_walk.h"
#include "base/text.h"
#include "mode/music/validate.h"

namespace orvane::mode::music {

const base::Error kErrNoTags = base::Error::Sentinel("no tags");

namespace {

using audiotag::internal::Bytes;
using audiotag::internal::FirstProperty;
using audiotag::internal::ID3v2FrameKind;
using audiotag::internal::ID3v2FrameParts;
using audiotag::internal::MP4ItemParts;
using audiotag::internal::PictureTypeName;
using audiotag::internal::StreamFile;
using audiotag::internal::StreamIO;
using audiotag::internal::Utf8;
using TagLib::ByteVector;
using RawList = audiotag::internal::RawList<RawValue>;

// Keeps the first front cover, else the first picture, of a tag block.
void offerPicture(std::optional<EmbeddedPicture>& slot, bool& slotIsFront, EmbeddedPicture pic,
                  bool front) {
  if (slot && (slotIsFront || !front)) return;
  slot = std::move(pic);
  slotIsFront = front;
}

// The common fields through TagLib's uniform property names.
template <typename TagT>
void fillCommon(const TagT& tag, ReaderMetadata& out) {
  const TagLib::PropertyMap props = tag.properties();
  auto first = [&props](const char* key) { return FirstProperty(props, key); };
  audiotag::internal::FillCommonTexts(props, out);
  out.comment = Utf8(tag.comment());
  out.year = tag.year();
  if (out.year == 0) {
    const std::string date = first("DATE");
    out.year = leadingTagInt(base::TrimSpace(date));
  }
  std::tie(out.track, out.trackTotal) = tagPosition(first("TRACKNUMBER"));
  std::tie(out.disc, out.discTotal) = tagPosition(first("DISCNUMBER"));
  if (out.track == 0) out.track = tag.track();
  for (const char* key : {"TRACKTOTAL", "TOTALTRACKS"}) {
    if (out.trackTotal == 0) out.trackTotal = tagPosition(first(key)).first;
  }
  for (const char* key : {"DISCTOTAL", "TOTALDISCS"}) {
    if (out.discTotal == 0) out.discTotal = tagPosition(first(key)).first;
  }
  for (const char* key : {"LYRICS", "UNSYNCEDLYRICS"}) {
    if (out.lyrics.empty()) out.lyrics = first(key);
  }
}

// --- MusicBrainz extraction ---

std::optional<std::string_view> musicBrainzKind(std::string_view normalized) {
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"musicbrainzalbumid", kMBAlbumID},
      {"musicbrainzartistid", kMBArtistID},
      {"musicbrainzalbumartistid", kMBAlbumArtistID},
      {"musicbrainzreleasegroupid", kMBReleaseGroupID},
      {"musicbrainzreleasetrackid", kMBTrackID},
      // Vorbis and MP4 taggers name the recording "track id"; the identity
      // correction sorts it out from the raw name.
      {"musicbrainztrackid", kMBTrackID},
      {"musicbrainzrecordingid", kMBRecordingID},
      {"musicbrainzworkid", "musicbrainz_workid"},
      {"musicbrainzdiscid", "musicbrainz_discid"},
      {"musicbrainzoriginalalbumid", "musicbrainz_originalalbumid"},
      {"musicbrainzoriginalartistid", "musicbrainz_originalartistid"},
      {"acoustidid", kAcoustIDID},
      {"acoustidfingerprint", kAcoustIDFingerprint},
  };
  for (const auto& [name, kind] : kKinds) {
    if (normalized == name) return kind;
  }
  return std::nullopt;
}

std::map<std::string, std::string> extractMusicBrainz(
    const std::vector<std::pair<std::string, RawValue>>& raw) {
  std::map<std::string, std::vector<std::string>> found;
  for (const auto& [name, value] : raw) {
    std::optional<std::string_view> kind;
    if (const auto* ufid = std::get_if<RawUniqueFileID>(&value)) {
      if (ufid->owner == "http://musicbrainz.org") {
        for (auto& id : splitIDs(ufid->identifier))
          found[std::string(kMBRecordingID)].push_back(id);
      }
      continue;
    }
    kind = musicBrainzKind(normalizeTagKey(name));
    if (!kind) continue;
    for (auto& id : splitIDs(rawTagValue(value))) found[std::string(*kind)].push_back(id);
  }
  std::map<std::string, std::string> out;
  for (auto& [kind, ids] : found) {
    std::string joinedIds;
    for (const auto& id : ids) {
      if (!joinedIds.empty()) joinedIds += ';';
      joinedIds += id;
    }
    out[kind] = std::move(joinedIds);
  }
  return out;
}

// --- ID3v2 ---

// Involved-people roles that are credit roles of their own; other roles
// stay under "TIPL".
std::optional<std::string> involvedRoleName(const std::string& role) {
  const std::string key = normalizeTagKey(role);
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
    if (++it == fields.end()) break;
    std::string person = *it;
    if (musicians) {
      add("PERFORMER:" + base::ToUpperSimple(base::TrimSpace(role)), std::move(person));
    } else if (auto name = involvedRoleName(role)) {
      add(*name, std::move(person));
    } else {
      add("TIPL", std::move(person));
    }
  }
  for (auto& [name, people] : byName) raw.add(name, std::move(people));
}

void addID3v2Frame(RawList& raw, ID3v2FrameParts& f) {
  switch (f.kind) {
    case ID3v2FrameKind::kUserText: {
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
      raw.add(f.id, RawComment{"", f.description, f.text});
      return;
    case ID3v2FrameKind::kPicture:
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

ReaderMetadata fromID3v2(const TagLib::ID3v2::Tag& tag, std::string fileType) {
  ReaderMetadata out;
  out.format = fmt::format("id3v2.{}", tag.header()->majorVersion());
  out.fileType = std::move(fileType);
  fillCommon(tag, out);
  RawList raw;
  bool front = false;
  for (const TagLib::ID3v2::Frame* frame : tag.frameList()) {
    ID3v2FrameParts f = audiotag::internal::DecodeID3v2Frame(*frame);
    if (f.kind == ID3v2FrameKind::kLyrics && out.lyrics.empty()) out.lyrics = f.text;
    if (f.kind == ID3v2FrameKind::kPicture) {
      offerPicture(
          out.picture, front,
          EmbeddedPicture{f.mimeType, PictureTypeName(f.pictureType), f.description, Bytes(f.data)},
          f.pictureType == audiotag::internal::kFrontCoverType);
    }
    addID3v2Frame(raw, f);
  }
  out.raw = raw.take();
  return out;
}

// --- ID3v1 ---

ReaderMetadata fromID3v1(const TagLib::ID3v1::Tag& tag, std::string fileType) {
  ReaderMetadata out;
  out.format = "id3v1";
  out.fileType = std::move(fileType);
  fillCommon(tag, out);
  RawList raw;
  for (auto& [name, text] : audiotag::internal::ID3v1Fields(tag)) raw.add(name, std::move(text));
  out.raw = raw.take();
  return out;
}

// True for an MPEG audio frame sync at the start (MP3, ADTS AAC).
bool mpegSync(const ByteVector& head) {
  return head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF &&
         (static_cast<unsigned char>(head[1]) & 0xE0) == 0xE0;
}

// True when an MPEG Layer III frame header lies within the first 64 KiB:
// an untagged MP3 that begins with padding or junk is still an MP3.
bool mpegFrameNearStart(StreamIO& io) {
  io.seek(0, TagLib::IOStream::Beginning);
  const ByteVector block = io.readBlock(64 * 1024);
  const std::string_view data(block.data(), block.size());
  for (std::size_t at = data.find('\xff'); at != std::string_view::npos && at + 4 <= data.size();
       at = data.find('\xff', at + 1)) {
    if (parseMP3FrameHeader(data.substr(at, 4))) return true;
  }
  return false;
}

// --- Vorbis comments (FLAC, Ogg) ---

void addXiphPictures(ReaderMetadata& out, const TagLib::List<TagLib::FLAC::Picture*>& pictures) {
  bool front = false;
  for (const TagLib::FLAC::Picture* p : pictures) {
    offerPicture(out.picture, front,
                 EmbeddedPicture{Utf8(p->mimeType()), PictureTypeName(static_cast<int>(p->type())),
                                 Utf8(p->description()), Bytes(p->data())},
                 static_cast<int>(p->type()) == audiotag::internal::kFrontCoverType);
  }
}

ReaderMetadata fromXiph(const TagLib::Ogg::XiphComment& comment, std::string fileType) {
  ReaderMetadata out;
  out.format = "vorbis";
  out.fileType = std::move(fileType);
  fillCommon(comment, out);
  RawList raw;
  audiotag::internal::AddXiphFields(raw, comment);
  out.raw = raw.take();
  return out;
}

// --- MP4 ---

// The first cover (by its MIME type) or blob of an item stands for it.
RawValue mp4ItemValue(MP4ItemParts item) {
  switch (item.kind) {
    case MP4ItemParts::Kind::kTexts:
      return std::move(item.texts);
    case MP4ItemParts::Kind::kCovers:
      return RawPicture{audiotag::internal::CoverMime(item.covers.front().format()), "", ""};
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
  base::Result<ReaderMetadata> id3v2(StreamIO& io, long offset, std::string fileType) {
    return audiotag::internal::WithID3v2At(
        io, offset, [&](const TagLib::ID3v2::Tag& tag) -> base::Result<ReaderMetadata> {
          if (tag.isEmpty() && tag.frameList().isEmpty()) return kErrNoTags;
          return fromID3v2(tag, std::move(fileType));
        });
  }

  base::Result<ReaderMetadata> flac(StreamIO& io) {
    TagLib::FLAC::File file(&io, TagLib::ID3v2::FrameFactory::instance(), false);
    if (!file.isValid()) return base::Error::New("malformed FLAC stream");
    ReaderMetadata out;
    if (file.hasXiphComment() && !file.xiphComment()->isEmpty()) {
      out = fromXiph(*file.xiphComment(), "flac");
    } else if (file.hasID3v2Tag()) {
      out = fromID3v2(*file.ID3v2Tag(), "flac");
    } else if (file.hasID3v1Tag()) {
      out = fromID3v1(*file.ID3v1Tag(), "flac");
    } else if (file.pictureList().isEmpty()) {
      return kErrNoTags;
    } else {
      out.format = "vorbis";
      out.fileType = "flac";
    }
    if (!out.picture) addXiphPictures(out, file.pictureList());
    return out;
  }

  template <typename FileT>
  base::Result<ReaderMetadata> ogg(StreamIO& io) {
    FileT file(&io, false);
    if (!file.isValid() || file.tag() == nullptr) return base::Error::New("malformed Ogg stream");
    TagLib::Ogg::XiphComment& comment = *file.tag();
    if (comment.fieldCount() == 0 && comment.pictureList().isEmpty()) return kErrNoTags;
    ReaderMetadata out = fromXiph(comment, "ogg");
    addXiphPictures(out, comment.pictureList());
    return out;
  }

  base::Result<ReaderMetadata> mp4(StreamIO& io, const ByteVector& head) {
    TagLib::MP4::File file(&io, true, TagLib::AudioProperties::Fast);
    if (!file.isValid()) return base::Error::New("malformed MP4 stream");
    if (!file.hasMP4Tag() || file.tag()->isEmpty()) return kErrNoTags;
    const TagLib::MP4::Tag& tag = *file.tag();
    ReaderMetadata out;
    out.format = "mp4";
    out.fileType = audiotag::internal::MP4FileType(file, head, /*withM4P=*/false);
    fillCommon(tag, out);
    RawList raw;
    for (const auto& [name, item] : tag.itemMap()) {
      const std::string key = Utf8(name);
      raw.add(audiotag::internal::MP4Key(key),
              mp4ItemValue(audiotag::internal::DecodeMP4Item(key, item)));
      if (key == "covr") {
        for (const auto& cover : item.toCoverArtList()) {
          if (cover.data().isEmpty()) continue;
          out.picture = EmbeddedPicture{audiotag::internal::CoverMime(cover.format()),
                                        "Front Cover", "", Bytes(cover.data())};
          break;
        }
      }
    }
    out.raw = raw.take();
    return out;
  }

  base::Result<ReaderMetadata> noTags() { return kErrNoTags; }

  // An ID3v1 tag at the end, or else an MPEG stream with no tags at all.
  base::Result<ReaderMetadata> unknown(StreamIO& io, const ByteVector& head) {
    if (auto offset = audiotag::internal::ID3v1Offset(io)) {
      StreamFile file(&io);
      TagLib::ID3v1::Tag tag(&file, *offset);
      return fromID3v1(tag, "mp3");
    }
    if (mpegSync(head) || mpegFrameNearStart(io)) return kErrNoTags;
    return base::Error::New("unrecognised audio stream");
  }
};

}  // namespace

base::Result<ReaderMetadata> readEmbeddedTags(const base::Context& ctx,
                                              core::ReadSeekCloser& stream) {
  auto out = audiotag::internal::ReadGuarded<ReaderMetadata>(ctx, stream, [](StreamIO& io) {
    Reader reader;
    return audiotag::internal::ReadByContainer(io, reader);
  });
  if (out) out->musicBrainz = extractMusicBrainz(out->raw);
  return out;
}

}  // namespace orvane::mode::music
