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

// The sidecar's title, else its file name without the extension.
std::string sidecarTitle(std::string_view title, std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return core::firstNonEmptyString(
      {title, dot == std::string_view::npos ? name : name.substr(0, dot)});
}

// The fields every sidecar track takes from its file: the next position of
// the list, the id, codec, language, title and URI.
template <typename Track, typename Sidecar>
Track sidecarTrack(const std::vector<Track>& list, std::string id, Sidecar& sidecar) {
  Track t;
  t.ordinal = static_cast<int64_t>(list.size());
  t.id = std::move(id);
  t.codec = std::move(sidecar.codec);
  t.language = std::move(sidecar.language);
  t.title = sidecarTitle(sidecar.title, sidecar.name);
  t.external = true;
  t.source = "sidecar";
  t.uri = std::move(sidecar.uri);
  return t;
}

}  // namespace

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
  if (!base::TrimSpace(fileId).empty()) out += "?fileId=" + escapeQueryValue(fileId);
  return out;
}

void decorateSubtitleTrack(std::string_view entityId, std::string_view fileId,
                           VideoSubtitleTrack& track) {
  track.url = videoSubtitlePath(entityId, fileId, track.id);
  track.textUrl = track.url;
  if (media::imageSubtitleCodec(track.codec)) {
    track.bitmap = true;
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
  if (!audio) {
    out.sidecarError = audio.error().message();
  } else {
    int64_t position = 0;
    for (SidecarAudio& a : *audio) {
      VideoAudioTrack t =
          sidecarTrack(out.audio, "sidecar-audio-" + std::to_string(position++), a);
      t.index = -1;
      t.isDefault = a.isDefault;
      out.audio.push_back(std::move(t));
    }
  }

  auto subtitles = sidecarSubtitles(ctx, *storage, mediaURI);
  if (!subtitles) {
    out.sidecarError = subtitles.error().message();
  } else {
    int64_t position = 0;
    for (SidecarSubtitle& s : *subtitles) {
      VideoSubtitleTrack t =
          sidecarTrack(out.subtitles, "sidecar-" + std::to_string(position++), s);
      t.index = t.ordinal;
      t.forced = s.forced;
      decorateSubtitleTrack(entityId, fileId, t);
      out.subtitles.push_back(std::move(t));
    }
  }
  return out;
}

}  // namespace orvane::playback
