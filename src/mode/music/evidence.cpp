// Evidence request, identity claims, external identifiers and observations of
// the music tag import.
#include "mode/music/evidence.h"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <cmath>

#include "base/crypto.h"
#include "base/text.h"
#include "mode/music/music.h"
#include "musicmeta/musicmeta.h"

namespace orvane::mode::music {
namespace {

constexpr std::string_view kEvidenceSource = "embedded_tag";
constexpr double kClaimConfidence = 0.95;
// Stamped on the derived "local.audio" observations; the verbatim "local.tags" ones carry no
// analyzer version.
constexpr std::string_view kAnalyzerVersion = "embedded-tag/v1";

// Indexed by semitones above C. Each pitch has one spelling here, so a key tagged "G#" is reported
// as "Ab".
constexpr std::array<std::string_view, 12> kNoteNames = {"C",  "C#", "D",  "Eb", "E",  "F",
                                                         "F#", "G",  "Ab", "A",  "Bb", "B"};
// Both Camelot tables share the index of kNoteNames: C major is entry 0, "8B", and A minor is
// entry 9, "8A". camelotKey searches them backwards, so each code may occur just once.
constexpr std::array<std::string_view, 12> kCamelotMajor = {"8B", "3B", "10B", "5B",  "12B", "7B",
                                                            "2B", "9B", "4B",  "11B", "6B",  "1B"};
constexpr std::array<std::string_view, 12> kCamelotMinor = {"5A",  "12A", "7A", "2A", "9A", "4A",
                                                            "11A", "6A",  "1A", "8A", "3A", "10A"};

// A missing key reads as an empty string, which the claim and write lambdas below skip.
std::string mbValue(const TrackTags& tags, std::string_view key) {
  auto it = tags.musicBrainz.find(std::string(key));
  return it == tags.musicBrainz.end() ? std::string() : it->second;
}

// Whitespace alone counts as blank. Callers use this as a test and store the value itself
// untrimmed.
bool blankValue(std::string_view s) { return base::TrimSpace(s).empty(); }

// The identifiers of a value: MusicBrainz UUIDs for "musicbrainz..."
// providers, else the ";", "," or "|" separated pieces.
std::vector<std::string> identifiersOf(std::string_view provider, std::string_view value) {
  if (provider.starts_with("musicbrainz")) return musicmeta::MusicBrainzIDs(value);
  return splitIDs(value);
}

// Fills in the part that all tag rows share, with the file as both subject and source. The caller
// adds the text, number or JSON value.
core::MediaTag fileTag(const std::string& fileId, std::string container, std::string key) {
  return core::MediaTag{
      .subjectType = "file",
      .subjectId = fileId,
      .container = std::move(container),
      .key = std::move(key),
      .sourceFileId = fileId,
  };
}

// Leaves the value unset; the caller has to fill the field that matches valueType.
core::Observation observation(const std::string& trackId, std::string ns, std::string key,
                              std::string valueType) {
  return core::Observation{
      .subjectType = "entity",
      .subjectId = trackId,
      .namespace_ = std::move(ns),
      .key = std::move(key),
      .valueType = std::move(valueType),
      .source = std::string(kEvidenceSource),
  };
}

// Keeps a tag as it was written, under "local.tags", next to the interpreted values of audioNumber
// and audioText.
core::Observation tagText(const std::string& trackId, std::string key, std::string text) {
  core::Observation o = observation(trackId, "local.tags", std::move(key), "text");
  o.textValue = std::move(text);
  return o;
}

core::Observation audioNumber(const std::string& trackId, std::string key, double v,
                              std::string unit) {
  core::Observation o = observation(trackId, "local.audio", std::move(key), "number");
  o.numValue = v;
  o.unit = std::move(unit);
  o.analyzerVersion = std::string(kAnalyzerVersion);
  return o;
}

core::Observation audioText(const std::string& trackId, std::string key, std::string text) {
  core::Observation o = observation(trackId, "local.audio", std::move(key), "text");
  o.textValue = std::move(text);
  o.analyzerVersion = std::string(kAnalyzerVersion);
  return o;
}

// How the raw tags of one normalised name become observations.
enum class obsKind { kBPM, kMood, kRating, kPlayCount, kKey, kGain, kPeak };
// One row of the lookup table: where the verbatim text goes and how a value is derived from it.
struct obsRule {
  // Key of the "local.tags" observation that holds the trimmed text.
  std::string_view textKey;
  obsKind kind;
  // Read for tempo, play count, gain and peak. The mood, rating and key branches of
  // musicTagObservations name their output keys themselves.
  std::string_view derivedKey;
  std::string_view unit;
};

// Expects a name already passed through normalizeTagKey and compares it exactly. The result points
// into a static table, so it stays valid after the return; null means the tag yields no
// observation.
const obsRule* observationRule(std::string_view normalized) {
  struct entry {
    std::string_view name;
    obsRule rule;
  };
  static constexpr obsRule bpm{"bpm_tag", obsKind::kBPM, "bpm", "bpm"};
  static constexpr obsRule mood{"mood_tag", obsKind::kMood, "mood", ""};
  static constexpr obsRule rating{"rating_tag", obsKind::kRating, "rating", ""};
  static constexpr obsRule plays{"playcount_tag", obsKind::kPlayCount, "embedded_playcount",
                                 "plays"};
  static constexpr obsRule key{"key_tag", obsKind::kKey, "", ""};
  static constexpr entry kTable[] = {
      {"bpm", bpm},
      {"tbpm", bpm},
      {"tmpo", bpm},
      {"mood", mood},
      {"tmoo", mood},
      {"rating", rating},
      {"popm", rating},
      {"fmpsrating", rating},
      {"popularimeter", rating},
      {"pcnt", plays},
      {"playcount", plays},
      {"playcounts", plays},
      {"playcounter", plays},
      {"playcounttotal", plays},
      {"tkey", key},
      {"initialkey", key},
      {"initialkeycamelot", key},
      {"replaygaintrackgain",
       {"replaygain_track_gain", obsKind::kGain, "replaygain_track_gain_db", "dB"}},
      {"replaygaintrackpeak",
       {"replaygain_track_peak", obsKind::kPeak, "replaygain_track_peak", ""}},
      {"replaygainalbumgain",
       {"replaygain_album_gain", obsKind::kGain, "replaygain_album_gain_db", "dB"}},
      {"replaygainalbumpeak",
       {"replaygain_album_peak", obsKind::kPeak, "replaygain_album_peak", ""}},
  };
  for (const auto& e : kTable) {
    if (e.name == normalized) return &e.rule;
  }
  return nullptr;
}

// Enharmonic spellings share a number, so "G#" and "Ab" both give 8. The match is exact, with a
// capital letter and a lower-case "b"; a spelling outside the table, such as "Cb", gives nullopt.
std::optional<int> noteRoot(std::string_view note) {
  static constexpr std::pair<std::string_view, int> kRoots[] = {
      {"C", 0},  {"C#", 1}, {"Db", 1},  {"D", 2},   {"D#", 3}, {"Eb", 3},
      {"E", 4},  {"F", 5},  {"F#", 6},  {"Gb", 6},  {"G", 7},  {"G#", 8},
      {"Ab", 8}, {"A", 9},  {"A#", 10}, {"Bb", 10}, {"B", 11},
  };
  for (const auto& [name, root] : kRoots) {
    if (name == note) return root;
  }
  return std::nullopt;
}

// The position moves past each replacement, so inserted text is not searched again. from must not
// be empty, as an empty match is found at every position and the loop would not end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

}  // namespace

// Fixes the JSON form of a credit, role first and then name.
void WriteJSON(base::JsonWriter& w, const embeddedCredit& v) {
  w.BeginObject();
  w.Member("role", v.Role);
  w.Member("name", v.Name);
  w.EndObject();
}

// A root outside 0 to 11 gives an empty name instead of reading past the table.
std::string noteName(int root) {
  if (root < 0 || root >= 12) return "";
  return std::string(kNoteNames[root]);
}

// Any scale other than "minor" counts as major: root 9 gives "8A" for "minor" and "11B" for
// "major".
std::string camelotFor(int root, std::string_view scale) {
  if (root < 0 || root >= 12) return "";
  return std::string(scale == "minor" ? kCamelotMinor[root] : kCamelotMajor[root]);
}

// Reads a Camelot code anywhere in the text and returns its root and scale. For "8a" the letter is
// raised to "8A", which is found at entry 9 of the minor table, so the result is 9 and "minor".
// The word boundaries keep "13A" from being read as a shorter code.
std::optional<std::pair<int, std::string>> camelotKey(std::string_view text) {
  static const RE2 re(R"((?i)\b(1[0-2]|[1-9])\s*([ab])\b)");
  std::string number, letter;
  if (!RE2::PartialMatch(text, re, &number, &letter)) return std::nullopt;
  const std::string upper = number + base::ToUpperSimple(letter);
  for (int i = 0; i < 12; ++i) {
    if (kCamelotMajor[i] == upper) return std::pair{i, std::string("major")};
    if (kCamelotMinor[i] == upper) return std::pair{i, std::string("minor")};
  }
  return std::nullopt;
}

// Accepts a Camelot code or a note name with an optional scale. "F#m" gives root 6, "minor" and
// "11A"; a note without a scale word counts as major.
std::optional<keyTag> parseKeyTag(std::string_view text) {
  // The musical flat sign becomes a plain "b", the form that the pattern and noteRoot know.
  const std::string flat = replaceAll(std::string(text), "\u266D", "b");
  const std::string value(base::TrimSpace(flat));
  if (value.empty()) return std::nullopt;
  // Camelot has to be tried first: "8 A" means A minor, but the note pattern below would find the
  // lone "A" and call it major.
  if (auto camelot = camelotKey(value)) {
    return keyTag{camelot->first, camelot->second, camelotFor(camelot->first, camelot->second)};
  }
  // The alternatives are tried from left to right, so "minor" is captured as "min" and "major" as
  // "maj". The scale test below therefore has to accept the short forms.
  static const RE2 re(R"((?i)\b([A-G])\s*([#b]?)(?:\s*(maj|major|min|minor|m))?)");
  std::string letter, accidental, quality;
  if (!RE2::PartialMatch(value, re, &letter, &accidental, &quality)) return std::nullopt;
  // The pattern allows spellings that the root table lacks, such as "Cb", so the lookup can still
  // fail.
  auto root = noteRoot(base::ToUpperSimple(letter) + accidental);
  if (!root) return std::nullopt;
  const std::string q = base::AsciiLower(quality);
  const std::string scale = (q == "m" || q == "min" || q == "minor") ? "minor" : "major";
  return keyTag{*root, scale, camelotFor(*root, scale)};
}

// Takes the first match of the number pattern anywhere in the text, so text around the number does
// no harm. A comma is read as a decimal point: "-6,5 dB" is searched as "-6.5 dB".
std::optional<double> parseTagNumber(std::string_view text) {
  // The matched piece below points into this string, so it must live until the conversion is done.
  const std::string value = replaceAll(std::string(text), ",", ".");
  re2::StringPiece whole;
  if (!NumericValuePattern().Match(value, 0, value.size(), RE2::UNANCHORED, &whole, 1)) {
    return std::nullopt;
  }
  std::string_view match(whole.data(), whole.size());
  // from_chars takes no leading "+".
  if (!match.empty() && match.front() == '+') match.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(match.data(), match.data() + match.size(), v);
  // The whole match must convert. A number too large for a double also ends here, as from_chars
  // reports a range error.
  if (ec != std::errc() || ptr != match.data() + match.size()) return std::nullopt;
  return v;
}

// Guesses the scale from the size of the value and maps it to 0 to 1. Above 5 it is taken as 0 to
// 255, so 196 gives about 0.77; above 1 as up to five stars, so 4 gives 0.8; the rest is used as
// it is, so exactly 1 is the full rating and not one star.
double normalizeRating(double x) {
  if (x > 5) {
    x /= 255;
  } else if (x > 1) {
    x /= 5;
  }
  // The clamp catches what the scaling leaves outside the range: -1 becomes 0, and 300, scaled to
  // about 1.18, becomes 1.
  if (x < 0) return 0;
  if (x > 1) return 1;
  return x;
}

// Maps a raw tag name to the role of the people it lists, or nullopt when the tag is not a credit.
std::optional<std::string> creditRole(std::string_view rawName) {
  const std::string lowered = base::ToLowerSimple(base::TrimSpace(rawName));
  constexpr std::string_view kPerformer = "performer:";
  // The prefix is tested on the lowered raw name so that the part behind the colon can serve as
  // the role: "Performer:Guitar" gives "guitar".
  if (lowered.starts_with(kPerformer)) {
    return std::string(base::TrimSpace(std::string_view(lowered).substr(kPerformer.size())));
  }
  const std::string key = normalizeTagKey(rawName);
  if (key == "artist" || key == "albumartist" || key == "performer") return "performer";
  if (key == "ipls" || key == "tipl" || key == "involvedpeople" || key == "involvedpeoplelist") {
    return "involved";
  }
  if (key == "tmcl" || key == "musiciancreditslist") return "musician";
  // These normalised names serve as their own role.
  static constexpr std::string_view kSelf[] = {
      "arranger", "composer", "conductor",         "djmix",
      "engineer", "lyricist", "masteringengineer", "mixengineer",
      "mixer",    "producer", "remixer",           "text",
      "writer"};
  for (std::string_view role : kSelf) {
    if (key == role) return key;
  }
  return std::nullopt;
}

// A comma does not separate, so a name written as "Last, First" stays whole. Blank pieces and
// pieces of 256 bytes or more are dropped.
std::vector<std::string> splitPeople(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes text.size() so that text after the last separator is handled, even when
  // empty. For "A; B|" the pieces are "A", "B" and an empty one that is dropped; start then passes
  // the end and the loop stops.
  while (start <= text.size()) {
    size_t end = text.find_first_of(";|\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = base::TrimSpace(text.substr(start, end - start));
    if (!piece.empty() && piece.size() < 256) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

// Credits follow the sorted order of the raw tag names, then the order within each value. A person
// listed under two tags appears twice.
std::vector<embeddedCredit> embeddedCredits(const std::map<std::string, std::string>& raw) {
  std::vector<embeddedCredit> out;
  for (const auto& [name, value] : raw) {
    auto role = creditRole(name);
    if (!role) continue;
    for (auto& person : splitPeople(value)) out.push_back({*role, std::move(person)});
  }
  return out;
}

// Pairs the ids of one tag with the artists by position, and calls action just where the pairing
// is clear. A single id goes to the first artist even if there are more; two ids for three artists
// are ignored, since nothing tells which artist lacks one.
void mapArtistTagIDs(std::string_view value, const std::vector<std::string>& artistIds,
                     const std::function<void(const std::string&, const std::string&)>& action) {
  const std::vector<std::string> ids = musicmeta::MusicBrainzIDs(value);
  if (ids.empty() || artistIds.empty()) return;
  if (ids.size() == 1) {
    action(artistIds.front(), ids.front());
    return;
  }
  if (ids.size() != artistIds.size()) return;
  for (size_t i = 0; i < ids.size(); ++i) action(artistIds[i], ids[i]);
}

// Collects the identity claims of a file without writing them. An AcoustID found both in the
// musicBrainz map and among the raw tags is claimed twice, as duplicates are not removed here.
std::vector<core::IdentityClaim> musicIdentityClaims(
    const std::string& trackId, const std::string& albumId,
    const std::vector<std::string>& trackArtistIds, const TrackTags& tags,
    const std::vector<std::string>& albumArtistIds) {
  std::vector<core::IdentityClaim> out;
  // A value may hold several ids, and each becomes its own claim. An empty entity id or value adds
  // nothing, so the calls below need no checks.
  auto claim = [&](const std::string& entityId, std::string_view provider, std::string_view value) {
    if (entityId.empty() || value.empty()) return;
    for (auto& id : identifiersOf(provider, value)) {
      out.push_back(core::IdentityClaim{
          .provider = std::string(provider),
          .externalId = std::move(id),
          .entityId = entityId,
          .source = std::string(kEvidenceSource),
          .confidence = kClaimConfidence,
      });
    }
  };
  // The recording id and the track id are different things: the first names the recording, the
  // second its place on one release.
  claim(trackId, "musicbrainz.recording", mbValue(tags, kMBRecordingID));
  claim(trackId, "musicbrainz.release_track", mbValue(tags, kMBTrackID));
  claim(albumId, "musicbrainz.release", mbValue(tags, kMBAlbumID));
  claim(albumId, "musicbrainz.release_group", mbValue(tags, kMBReleaseGroupID));
  auto artistClaim = [&](const std::string& entityId, const std::string& mbid) {
    claim(entityId, "musicbrainz.artist", mbid);
  };
  mapArtistTagIDs(mbValue(tags, kMBArtistID), trackArtistIds, artistClaim);
  mapArtistTagIDs(mbValue(tags, kMBAlbumArtistID), albumArtistIds, artistClaim);
  claim(trackId, "acoustid", mbValue(tags, kAcoustIDID));
  claim(trackId, "acoustid.fingerprint", mbValue(tags, kAcoustIDFingerprint));
  // ISRC and barcode are read from the raw tags alone, by normalised name.
  for (const auto& [name, value] : tags.raw) {
    const std::string key = normalizeTagKey(name);
    if (key == "isrc" || key == "tsrc") {
      claim(trackId, "isrc", value);
    } else if (key == "barcode" || key == "musicbrainzbarcode") {
      claim(albumId, "barcode", value);
    } else if (key == "acoustid" || key == "acoustidid") {
      claim(trackId, "acoustid", value);
    } else if (key == "acoustidfingerprint") {
      claim(trackId, "acoustid.fingerprint", value);
    }
  }
  return out;
}

// Writes straight to the sink, unlike musicIdentityClaims, and covers just the ids for which it
// can build a web address. ISRC, barcode, fingerprint and release track remain claims. A failed
// write is ignored and the others still go ahead.
void addMusicExternalIDs(const std::string& trackId, const std::string& albumId,
                         const std::vector<std::string>& trackArtistIds, core::ScanSink& sink,
                         const TrackTags& tags, const std::vector<std::string>& albumArtistIds) {
  auto write = [&](const std::string& entityId, std::string_view provider, std::string_view value,
                   std::string_view origin, std::string_view path) {
    if (entityId.empty() || value.empty()) return;
    for (auto& id : identifiersOf(provider, value)) {
      // The address has to be built before the id is moved into the record below.
      std::string url = std::string(origin) + std::string(path) + id;
      (void)sink.AddExternalID(core::ExternalID{
          .entityId = entityId,
          .provider = std::string(provider),
          .externalId = std::move(id),
          .url = std::move(url),
      });
    }
  };
  write(trackId, "musicbrainz.recording", mbValue(tags, kMBRecordingID), kMusicBrainzWebOrigin,
        "/recording/");
  write(albumId, "musicbrainz.release", mbValue(tags, kMBAlbumID), kMusicBrainzWebOrigin,
        "/release/");
  write(albumId, "musicbrainz.release_group", mbValue(tags, kMBReleaseGroupID),
        kMusicBrainzWebOrigin, "/release-group/");
  write(trackId, "acoustid", mbValue(tags, kAcoustIDID), kAcoustIDWebOrigin, "/track/");
  for (const auto& [name, value] : tags.raw) {
    const std::string key = normalizeTagKey(name);
    if (key == "acoustidid" || key == "acoustid") {
      write(trackId, "acoustid", value, kAcoustIDWebOrigin, "/track/");
    }
  }
  auto artistWrite = [&](const std::string& entityId, const std::string& mbid) {
    write(entityId, "musicbrainz.artist", mbid, kMusicBrainzWebOrigin, "/artist/");
  };
  // Uses the same pairing as the claims, so an artist gets the same ids in both places.
  mapArtistTagIDs(mbValue(tags, kMBArtistID), trackArtistIds, artistWrite);
  mapArtistTagIDs(mbValue(tags, kMBAlbumArtistID), albumArtistIds, artistWrite);
}

// Turns each known raw tag into its trimmed text and, where it can be interpreted, derived values.
// A "tbpm" tag of "128" gives the text "bpm_tag" and the number "bpm" with the value 128.
std::vector<core::Observation> musicTagObservations(const std::string& trackId,
                                                    const TrackTags& tags) {
  std::vector<core::Observation> out;
  if (trackId.empty()) return out;
  for (const auto& [name, value] : tags.raw) {
    const obsRule* rule = observationRule(normalizeTagKey(name));
    if (rule == nullptr) continue;
    const std::string text(base::TrimSpace(value));
    // The text is kept even if no number or key can be read from it.
    if (!text.empty()) out.push_back(tagText(trackId, std::string(rule->textKey), text));
    // A named reference for the lambda: clang before 16 cannot capture a
    // structured binding.
    const auto& rawValue = value;
    // Evaluated just in the numeric branches. Infinite and NaN results are refused, so they reach
    // neither normalizeRating nor an observation.
    auto number = [&]() -> std::optional<double> {
      auto n = parseTagNumber(rawValue);
      if (!n || !std::isfinite(*n)) return std::nullopt;
      return n;
    };
    switch (rule->kind) {
      case obsKind::kMood:
        if (!text.empty()) out.push_back(audioText(trackId, "mood", text));
        break;
      case obsKind::kRating:
        if (auto n = number()) {
          out.push_back(audioNumber(trackId, "rating", normalizeRating(*n), ""));
        }
        break;
      case obsKind::kKey:
        // One key tag gives five observations. "F#m" becomes key "F#", scale "minor", camelot
        // "11A", key_root 6 and key_scale 0; an unreadable key adds none of them.
        if (auto key = parseKeyTag(value)) {
          out.push_back(audioText(trackId, "key", noteName(key->root)));
          out.push_back(audioText(trackId, "scale", key->scale));
          out.push_back(audioText(trackId, "camelot", key->camelot));
          out.push_back(audioNumber(trackId, "key_root", key->root, "semitone"));
          out.push_back(audioNumber(trackId, "key_scale", key->scale == "major" ? 1 : 0, ""));
        }
        break;
      // These kinds differ just in key and unit, which come from the rule, so a new plain number
      // tag needs no branch of its own.
      case obsKind::kBPM:
      case obsKind::kPlayCount:
      case obsKind::kGain:
      case obsKind::kPeak:
        if (auto n = number()) {
          out.push_back(
              audioNumber(trackId, std::string(rule->derivedKey), *n, std::string(rule->unit)));
        }
        break;
    }
  }
  // All credits of the file go into a single JSON observation, which is left out when there are
  // none.
  const std::vector<embeddedCredit> credits = embeddedCredits(tags.raw);
  if (!credits.empty()) {
    core::Observation o = observation(trackId, "local.tags", "credits", "json");
    o.jsonValue = base::RawJson{base::ToJSON(credits)};
    out.push_back(std::move(o));
  }
  return out;
}

// Builds the complete analysis request for one tagged file without writing to the catalog. The
// rows cover the tags as read, as normalised and as credits; claims and observations come from the
// two functions above.
core::ScanAnalysisRequest musicAnalysisRequest(const std::string& fileId,
                                               const std::vector<std::string>& entityIds,
                                               const std::string& trackId,
                                               const std::string& albumId, const core::File& file,
                                               const TrackTags& tags,
                                               const std::vector<std::string>& trackArtistIds,
                                               const std::vector<std::string>& albumArtistIds) {
  core::ScanAnalysisRequest req{
      .modeId = std::string(kModeID),
      .reason = "import",
      .file = file,
      .fileId = fileId,
      .entityIds = entityIds,
  };
  auto& mt = req.mediaTags;
  auto text = [&](std::string container, std::string key, const std::string& value) {
    core::MediaTag t = fileTag(fileId, std::move(container), std::move(key));
    t.valueText = value;
    mt.push_back(std::move(t));
  };
  // Both the normalised tag and the lyric row hold the bounded text.
  const std::string lyrics(boundedLyrics(tags.lyrics));
  if (!tags.format.empty()) text("tag", "format", tags.format);
  if (!tags.fileType.empty()) text("tag", "file_type", tags.fileType);
  // The entries point at fields of tags and at the local lyrics string, both of which outlive the
  // loop.
  const std::pair<std::string_view, const std::string*> normalized[] = {
      {"title", &tags.title},       {"album", &tags.album},
      {"artist", &tags.artist},     {"album_artist", &tags.albumArtist},
      {"composer", &tags.composer}, {"genre", &tags.genre},
      {"comment", &tags.comment},   {"lyrics", &lyrics},
  };
  for (const auto& [key, value] : normalized) {
    // Blank fields get no row; others are stored with their surrounding whitespace.
    if (!blankValue(*value)) text("tag.normalized", std::string(key), *value);
  }
  const std::pair<std::string_view, int64_t> numbers[] = {
      {"year", tags.year}, {"track", tags.trackNo}, {"disc", tags.disc}};
  for (const auto& [key, value] : numbers) {
    // Zero and negative numbers count as not tagged.
    if (value <= 0) continue;
    core::MediaTag t = fileTag(fileId, "tag.normalized", std::string(key));
    t.valueNum = static_cast<double>(value);
    mt.push_back(std::move(t));
  }
  // The format becomes part of the container name, so "flac" gives "tag.raw.flac". Raw rows are
  // written even for blank values.
  const std::string rawContainer = tags.format.empty() ? "tag.raw" : "tag.raw." + tags.format;
  for (const auto& [name, value] : tags.raw) text(rawContainer, name, value);
  for (const auto& [key, value] : tags.musicBrainz) {
    // The track id is stored under a name that says release track, in line with the
    // "musicbrainz.release_track" claim.
    text("tag.musicbrainz", key == kMBTrackID ? "musicbrainz_releasetrackid" : key, value);
  }
  // Here each credit is a row of its own, with the name as text and the whole credit as JSON.
  for (const auto& credit : embeddedCredits(tags.raw)) {
    core::MediaTag t = fileTag(fileId, "tag.credits", credit.Role);
    t.valueText = credit.Name;
    t.valueJson = base::RawJson{base::ToJSON(credit)};
    mt.push_back(std::move(t));
  }

  // The hash is taken over the bounded text, the same text that is stored, so it can be recomputed
  // from the row.
  if (!blankValue(lyrics)) {
    req.lyrics.push_back(core::Lyric{
        .entityId = trackId,
        .fileId = fileId,
        .provider = "embedded",
        .plainText = lyrics,
        .hash = base::HexLower(base::Sha1(lyrics)),
    });
  }
  req.identityClaims = musicIdentityClaims(trackId, albumId, trackArtistIds, tags, albumArtistIds);
  req.observations = musicTagObservations(trackId, tags);
  return req;
}

}  // namespace orvane::mode::music
