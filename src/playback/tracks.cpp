// The audio and subtitle track lists of a media file.
#include "playback/tracks.h"

#include <string>
#include <utility>

#include "base/text.h"
#include "core/entity_text.h"
#include "media/vocabulary.h"
#include "playback/sidecars.h"
#include "playback/url_text.h"

namespace orvane::playback {

namespace {

// A sidecar's title: the title its name gives, else its language followed
// by its flags ("fr Forced", "en SDH"), else its file name without the
// extension (a file named like the media file, without any of them). The
// media file's name is no title: every sidecar of it would share it.
std::string sidecarTitle(std::string_view title, std::string_view language,
                         const std::vector<std::string_view>& flags, std::string_view name) {
  // Blank parts never leave stray spaces: the trimmed language comes first, and a space goes in
  // only before a flag that follows other text. "en" with "SDH" and "Forced" gives "en SDH
  // Forced"; a blank language with "Forced" gives "Forced".
  std::string described(base::TrimSpace(language));
  for (std::string_view flag : flags) {
    if (flag.empty()) continue;
    if (!described.empty()) described += ' ';
    described += flag;
  }
  // Just the last extension is cut, so "Film (2020).srt" falls back to "Film (2020)". A name
  // without a dot is used whole.
  const std::size_t dot = name.rfind('.');
  return core::firstNonEmptyString(
      {title, described, dot == std::string_view::npos ? name : name.substr(0, dot)});
}

// Audio passes no flags, so "Movie.de.default.mka" is titled "de" and its default mark shows only
// in isDefault.
std::string sidecarTitle(const SidecarAudio& a) {
  return sidecarTitle(a.title, a.language, {}, a.name);
}

// A subtitle's "CC", "HI" or "SDH" title is a flag beside its language.
std::string sidecarTitle(const SidecarSubtitle& s) {
  // The comparison is exact: another spelling or letter case counts as an ordinary title.
  const bool hearingFlag = s.title == "CC" || s.title == "HI" || s.title == "SDH";
  // A flag title has to be moved out of the title argument, because a non-empty title wins over
  // language and flags: "SDH" left there would hide the "en" of "en SDH". With an ordinary title,
  // "Forced" does not appear in the text either.
  return sidecarTitle(hearingFlag ? std::string_view() : std::string_view(s.title), s.language,
                      {hearingFlag ? std::string_view(s.title) : std::string_view(),
                       s.forced ? std::string_view("Forced") : std::string_view()},
                      s.name);
}

// The fields every sidecar track takes from its file: the next position of
// the list, the id, codec, language, title and URI.
template <typename Track, typename Sidecar>
Track sidecarTrack(const std::vector<Track>& list, std::string id, Sidecar& sidecar) {
  // The list is read for its size alone. The caller must append each track before asking for the
  // next one, or two tracks would get the same ordinal.
  Track t;
  t.ordinal = static_cast<int64_t>(list.size());
  t.id = std::move(id);
  // The title is built from the sidecar's language, so this has to run before the moves below
  // empty the sidecar's strings.
  t.title = sidecarTitle(sidecar);
  t.codec = std::move(sidecar.codec);
  t.language = std::move(sidecar.language);
  t.external = true;
  t.source = "sidecar";
  t.uri = std::move(sidecar.uri);
  return t;
}

}  // namespace

// The uri is deliberately not written. id, ordinal, index and source are always present, so an
// index of 0 or -1 still reaches the client, while a sidecar, whose channels stay 0, has no
// "channels" member.
void WriteJSON(base::JsonWriter& w, const VideoAudioTrack& t) {
  w.BeginObject();
  w.Member("id", t.id);
  w.Member("ordinal", t.ordinal);
  w.Member("index", t.index);
  w.MemberOmitEmpty("codec", t.codec);
  w.MemberOmitEmpty("language", t.language);
  w.MemberOmitEmpty("title", t.title);
  w.MemberOmitEmpty("channels", t.channels);
  w.MemberOmitEmpty("default", t.isDefault);
  w.MemberOmitEmpty("external", t.external);
  w.Member("source", t.source);
  w.EndObject();
}

// Neither uri nor embeddedOrdinal is written; both are for use inside the server.
void WriteJSON(base::JsonWriter& w, const VideoSubtitleTrack& t) {
  w.BeginObject();
  w.Member("id", t.id);
  w.Member("ordinal", t.ordinal);
  w.Member("index", t.index);
  w.MemberOmitEmpty("codec", t.codec);
  w.MemberOmitEmpty("language", t.language);
  w.MemberOmitEmpty("title", t.title);
  w.MemberOmitEmpty("forced", t.forced);
  w.MemberOmitEmpty("external", t.external);
  w.MemberOmitEmpty("bitmap", t.bitmap);
  w.MemberOmitEmpty("burnIn", t.burnIn);
  w.Member("source", t.source);
  w.MemberOmitEmpty("url", t.url);
  w.MemberOmitEmpty("textUrl", t.textUrl);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const VideoTracks& t) {
  w.BeginObject();
  w.Member("audio", t.audio);
  w.Member("subtitles", t.subtitles);
  w.MemberOmitEmpty("sidecarError", t.sidecarError);
  w.EndObject();
}

std::string videoSubtitlePath(std::string_view entityId, std::string_view fileId,
                              std::string_view trackId) {
  std::string out = "/subtitles/" + escapePathSegment(entityId) + "/" +
                    escapePathSegment(trackId) + ".vtt";
  // Trimming decides only whether the query is added; the id itself is escaped as given, with any
  // outer spaces kept.
  if (!base::TrimSpace(fileId).empty()) out += "?fileId=" + escapeQueryValue(fileId);
  return out;
}

// Reads the track's id, codec and external, so these must be set before the call. The two flags
// are only ever raised here, never cleared.
void decorateSubtitleTrack(std::string_view entityId, std::string_view fileId,
                           VideoSubtitleTrack& track) {
  track.url = videoSubtitlePath(entityId, fileId, track.id);
  track.textUrl = track.url;
  if (media::imageSubtitleCodec(track.codec)) {
    track.bitmap = true;
    // A sidecar image track gets bitmap without burnIn.
    if (!track.external) track.burnIn = true;
  }
}

VideoTracks videoTracksForFile(const base::Context& ctx, const storage::Resolver* storage,
                               std::string_view entityId, std::string_view fileId,
                               std::string_view mediaURI, const VideoProbe& probe) {
  VideoTracks out;
  for (const core::FileStream& s : probe.streams) {
    if (s.streamType == "audio") {
      VideoAudioTrack t;
      // The ordinal is the list's size before the append, so it counts streams of one kind, while
      // index keeps the container's number. With video 0, audio 1 and subtitles 2 and 3, the
      // second subtitle has ordinal 1, id "1" and index 3.
      t.ordinal = static_cast<int64_t>(out.audio.size());
      t.id = std::to_string(t.ordinal);
      t.index = s.streamIndex;
      t.codec = s.codec;
      t.language = s.language;
      t.title = s.title;
      t.channels = s.channels;
      t.isDefault = media::streamDispositionFlag("default", s);
      t.source = "embedded";
      out.audio.push_back(std::move(t));
    } else if (s.streamType == "subtitle") {
      VideoSubtitleTrack t;
      t.ordinal = static_cast<int64_t>(out.subtitles.size());
      // Equal to the ordinal because embedded subtitles are appended before the sidecars; sidecar
      // tracks leave the field at 0.
      t.embeddedOrdinal = t.ordinal;
      t.id = std::to_string(t.ordinal);
      t.index = s.streamIndex;
      t.codec = s.codec;
      t.language = s.language;
      t.title = s.title;
      t.forced = media::streamDispositionFlag("forced", s);
      t.source = "embedded";
      decorateSubtitleTrack(entityId, fileId, t);
      out.subtitles.push_back(std::move(t));
    }
  }
  if (storage == nullptr) return out;

  auto audio = sidecarAudioTracks(ctx, *storage, mediaURI);
  // A failed listing does not end the call: the embedded tracks stay and the subtitle sidecars are
  // still tried.
  if (!audio) {
    out.sidecarError = audio.error().message();
  } else {
    int64_t position = 0;
    for (SidecarAudio& a : *audio) {
      // position numbers the sidecars alone, whereas the ordinal goes on from the embedded tracks.
      // After one embedded track, the first sidecar is "sidecar-audio-0" with ordinal 1. The
      // sidecar's strings are moved out here, so afterwards only its plain flag is read.
      VideoAudioTrack t =
          sidecarTrack(out.audio, "sidecar-audio-" + std::to_string(position++), a);
      t.index = -1;
      t.isDefault = a.isDefault;
      out.audio.push_back(std::move(t));
    }
  }

  auto subtitles = sidecarSubtitles(ctx, *storage, mediaURI);
  if (!subtitles) {
    // Replaces the audio listing's message when both fail, as there is one field for the two.
    out.sidecarError = subtitles.error().message();
  } else {
    int64_t position = 0;
    for (SidecarSubtitle& s : *subtitles) {
      VideoSubtitleTrack t =
          sidecarTrack(out.subtitles, "sidecar-" + std::to_string(position++), s);
      // Unlike audio's -1, this is the list position, which may equal an embedded stream's index;
      // external or source tells the two apart.
      t.index = t.ordinal;
      t.forced = s.forced;
      // Has to come after sidecarTrack, which sets the id used in the address and the external
      // flag that keeps burnIn off.
      decorateSubtitleTrack(entityId, fileId, t);
      out.subtitles.push_back(std::move(t));
    }
  }
  return out;
}

}  // namespace orvane::playback
