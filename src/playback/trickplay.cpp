// Trickplay geometry, arguments, cache key, metadata and index.
#include "playback/trickplay.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "media/probe.h"
#include "playback/subtitle_vtt.h"
#include "playback/url_text.h"

namespace orvane::playback {

// 95 s gives ceil(9.5) = 10 thumbnails in 2 rows, 10 s apart. 7,200 s would need 720, so it gets
// 600 in 120 rows, 7,200 / 600 = 12 s apart.
TrickplayMetadata trickplayGeometry(std::string_view fileId, double durationSec) {
  TrickplayMetadata m;
  m.fileId = std::string(fileId);
  m.durationSec = durationSec;
  m.intervalSec = kTrickplayIntervalSec;
  // Counted in floating point and capped before the conversion, so that no
  // duration makes a count an integer cannot hold.
  const double thumbnails = std::ceil(durationSec / kTrickplayIntervalSec);
  // Exactly 6,000 s gives 600 thumbnails and stays on the branch below, with its interval of 10 s.
  if (thumbnails > static_cast<double>(kTrickplayMaxThumbnails)) {
    m.count = kTrickplayMaxThumbnails;
    m.intervalSec = durationSec / static_cast<double>(kTrickplayMaxThumbnails);
  } else {
    // A duration of zero, below zero or NaN fails the comparison and gives 1, so the count is
    // never below one.
    m.count = thumbnails >= 1 ? static_cast<int64_t>(thumbnails) : 1;
  }
  // Rounds up so that a part-filled last row is counted: 11 thumbnails in 5 columns give (11 + 4)
  // / 5 = 3 rows.
  m.rows = std::max<int64_t>(1, (m.count + m.columns - 1) / m.columns);
  return m;
}

bool trickplaySingleFrame(const TrickplayMetadata& m) { return m.count == 1; }

std::string trickplayFilter(const TrickplayMetadata& m) {
  // An interval of 12 s gives "fps=0.083333,". The comma belongs to this part, so leaving the rate
  // out leaves a valid filter chain.
  std::string filter =
      trickplaySingleFrame(m) ? "" : fmt::format("fps={:.6f},", 1.0 / m.intervalSec);
  filter += fmt::format(
      "scale={}:{}:force_original_aspect_ratio=decrease,pad={}:{}:(ow-iw)/2:(oh-ih)/2,tile={}x{}",
      m.tileWidth, m.tileHeight, m.tileWidth, m.tileHeight, m.columns, m.rows);
  return filter;
}

// The order of the arguments matters to ffmpeg: "-ss" and "-skip_frame" apply to the input only
// when they stand before it, and the filter and picture options must stand between the input and
// the output path.
base::Result<std::vector<std::string>> trickplayArgs(const TrickplayMetadata& m,
                                                     std::string_view path,
                                                     std::string_view output) {
  auto input = media::localFileInput(path);
  if (!input) return input.error();
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  if (trickplaySingleFrame(m)) {
    // The one picture of a short clip is its middle frame, found by a
    // seek: the rate filter gives no frame at all for a clip shorter than
    // half its interval, and a short clip often has no keyframe but its
    // first, so every frame is decoded.
    args.insert(args.end(), {"-ss", fmt::format("{:.3f}", m.durationSec / 2)});
  } else {
    // Decoding keyframes only makes the render a fraction of a full decode;
    // a preview a few seconds off its time stamp is as good.
    args.insert(args.end(), {"-skip_frame", "nokey"});
  }
  for (std::string& a : media::ffmpegInputArgs(media::InputReach::kLocal, std::move(*input))) {
    args.push_back(std::move(a));
  }
  for (std::string a : {"-an", "-sn", "-vf"}) args.push_back(std::move(a));
  args.push_back(trickplayFilter(m));
  // One output frame is the whole sprite, because the tile filter joins the thumbnails into a
  // single picture.
  for (std::string a : {"-frames:v", "1", "-q:v"}) args.push_back(std::move(a));
  args.push_back(std::to_string(kTrickplayJPEGQuality));
  args.emplace_back(output);
  return args;
}

std::string trickplayCacheKey(std::string_view fileId, double durationSec, const core::File& file) {
  base::Sha256Hasher h;
  auto part = [&h](std::string_view text) {
    h.Update(text);
    // The zero byte ends each part, so "ab" then "c" hashes differently from "a" then "bc". The
    // length is given because a view made from "\0" alone would be empty.
    h.Update(std::string_view("\0", 1));
  };
  // The thumbnail cap, the JPEG quality and the filter's wording are not hashed, so a change to
  // one of them gives new keys only if this text changes too.
  part("trickplay-sprite/v1");
  part(fileId);
  part(file.uri);
  part(file.path);
  part(std::to_string(file.size));
  // A missing time adds nothing, not even the zero byte.
  if (file.modifiedAt) part(file.modifiedAt->UTC().FormatRFC3339Nano());
  part(fmt::format("{:.3f}", durationSec));
  part(fmt::format("{:.3f}", kTrickplayIntervalSec));
  part(std::to_string(kTrickplayTileWidth));
  part(std::to_string(kTrickplayTileHeight));
  part(std::to_string(kTrickplayColumns));
  return base::HexLower(h.Finish());
}

std::string encodeTrickplayMetadata(const TrickplayMetadata& m) {
  auto text = [](std::string_view s) { return base::ToJSON(s); };
  std::string out = "{\n";
  // The values are already JSON text: strings are quoted and escaped by base::ToJSON, numbers go
  // in bare. The loop below therefore copies them as they are.
  const std::pair<std::string_view, std::string> members[] = {
      {"version", std::to_string(m.version)},
      {"fileId", text(m.fileId)},
      {"durationSec", base::FormatJsonFloat(m.durationSec)},
      {"intervalSec", base::FormatJsonFloat(m.intervalSec)},
      {"tileWidth", std::to_string(m.tileWidth)},
      {"tileHeight", std::to_string(m.tileHeight)},
      {"columns", std::to_string(m.columns)},
      {"rows", std::to_string(m.rows)},
      {"count", std::to_string(m.count)},
      {"sprite", text(m.sprite)},
  };
  for (std::size_t i = 0; i < std::size(members); ++i) {
    out += fmt::format("  \"{}\": {}{}\n", members[i].first, members[i].second,
                       i + 1 < std::size(members) ? "," : "");
  }
  out += "}";
  return out;
}

base::Result<TrickplayMetadata> decodeTrickplayMetadata(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return base::Error::New("invalid trickplay metadata");
  const base::JsonObject& o = parsed->get_object();
  TrickplayMetadata m;
  // The struct's defaults describe a new grid. They are cleared so that values the text does not
  // supply are not taken for 160, 90 and 5; tile sizes or columns left at 0 are then refused
  // below.
  m.version = 0;
  m.tileWidth = m.tileHeight = m.columns = 0;
  m.sprite.clear();
  // All members are read before the loop starts; the first error in this order is the one
  // returned.
  for (base::Error err :
       {base::ReadMember(o, "version", m.version), base::ReadMember(o, "fileId", m.fileId),
        base::ReadMember(o, "durationSec", m.durationSec),
        base::ReadMember(o, "intervalSec", m.intervalSec),
        base::ReadMember(o, "tileWidth", m.tileWidth),
        base::ReadMember(o, "tileHeight", m.tileHeight), base::ReadMember(o, "columns", m.columns),
        base::ReadMember(o, "rows", m.rows), base::ReadMember(o, "count", m.count),
        base::ReadMember(o, "sprite", m.sprite)}) {
    if (err) return err;
  }
  // The negated comparison refuses a NaN interval as well. columns must be at least 1 because
  // buildTrickplayVTT divides by it. version, rows and durationSec are not checked here.
  if (m.count < 1 || m.columns < 1 || m.tileWidth < 1 || m.tileHeight < 1 || !(m.intervalSec > 0)) {
    return base::Error::New("invalid trickplay metadata");
  }
  return m;
}

std::string buildTrickplayVTT(std::string_view entityId, const TrickplayMetadata& m) {
  const std::string sprite = "/api/video/" + escapePathSegment(entityId) + "/trickplay.jpg";
  std::string out = "WEBVTT\n\n";
  for (int64_t i = 0; i < m.count; ++i) {
    const double start = static_cast<double>(i) * m.intervalSec;
    // The last cue is cut at the duration: for 95 s, thumbnail 9 runs from 90 to 95 and not to
    // 100.
    double end = std::min(m.durationSec, static_cast<double>(i + 1) * m.intervalSec);
    // If the duration does not reach past this cue's start, the cue gets a full interval, so its
    // end always lies after its start.
    if (!(end > start)) end = start + m.intervalSec;
    // Thumbnails fill the grid row by row, as the tile filter lays them out. Thumbnail 7 in 5
    // columns is column 2, row 1, so its rectangle is "320,90,160,90".
    const int64_t column = i % m.columns;
    const int64_t row = i / m.columns;
    out += formatVTTTimestamp(start) + " --> " + formatVTTTimestamp(end) + "\n";
    out += fmt::format("{}#xywh={},{},{},{}\n\n", sprite, m.tileWidth * column, m.tileHeight * row,
                       m.tileWidth, m.tileHeight);
  }
  return out;
}

}  // namespace orvane::playback
