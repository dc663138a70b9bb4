// LocalMetadata from its three sources (a file read bounded by a time-out,
// stored media tags, the media probe's tag map), the text helpers they
// share, and the MusicBrainz track identity correction.
//
// Tag readers file MusicBrainz track identifiers inconsistently: Vorbis and
// MP4 taggers write the recording under a "track id" name, ID3 taggers under
// UFID, and the release track under a "release track id" name. The raw tag
// names decide: an identifier that a raw tag calls a recording never stays
// under "musicbrainz_trackid".
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "audiotag/audiotag.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "mode/music/local_metadata.h"
#include "mode/music/tags_reader.h"
#include "storage/file_uri.h"
#include "textnorm/textnorm.h"

namespace orvane::mode::music {

// A TrackTags is filled along three paths, and each ends in correctMusicBrainzTrackIdentity, which
// needs the raw map to be complete by then. A file read passes from readTags, which gates on the
// extension and moves the work to a detached thread when a time-out is set, through readTagsSync
// to trackTagsFromReader. Probe tags and stored rows involve no file and are matched by name. For
// a file read, ok means tags were found, not ok without an error means there was nothing to read,
// and not ok with an error means the read failed.
const base::Error kErrTagExtractionFailed = base::Error::Sentinel("music tag extraction failed");

namespace {

// Extensions are compared byte for byte, so entries must be lower case and without a dot; "FLAC"
// or ".mp3" does not match.
constexpr std::string_view kTagReadableExtensions[] = {"mp3",  "flac", "m4a",  "aac",
                                                       "alac", "ogg",  "opus", "dsf"};

bool tagReadable(std::string_view ext) {
  return std::find(std::begin(kTagReadableExtensions), std::end(kTagReadableExtensions), ext) !=
         std::end(kTagReadableExtensions);
}

std::string cleaned(std::string_view s) { return textnorm::Clean(s); }

// Multi-line text such as lyrics: each line cleaned on its own, the line
// breaks kept as LF (blank lines inside too), blank lines at either end cut.
std::string cleanedLines(std::string_view s) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The bound is inclusive so that the text after the last break still makes a line, even when it
  // is empty. Empty input therefore gives one empty line, which the trim below drops.
  while (start <= s.size()) {
    std::size_t end = s.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = s.size();
    lines.push_back(cleaned(s.substr(start, end - start)));
    // Steps over the LF of a CRLF pair, which would otherwise count as a second break: "a\r\nb"
    // must give two lines, not three with a blank one between.
    if (end < s.size() && s[end] == '\r' && end + 1 < s.size() && s[end + 1] == '\n') ++end;
    start = end + 1;
  }
  std::size_t first = 0;
  std::size_t last = lines.size();
  while (first < last && lines[first].empty()) ++first;
  while (last > first && lines[last - 1].empty()) --last;
  std::string out;
  for (std::size_t i = first; i < last; ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

// Cuts UTF-8 text to at most `max` bytes without splitting a character, so
// that a cut value is still valid text wherever it is stored.
void cutUtf8(std::string& s, std::size_t max) {
  if (s.size() <= max) return;
  // s[n] is the first byte to be dropped. While it is a continuation byte (10xxxxxx) the cut would
  // fall inside a character, so n moves back to that character's lead byte. A two-byte character
  // C3 A9 with max 1 leaves an empty string.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
}

std::string joinTagValues(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Keeps empty pieces, so joining the result with the same separator restores the input; text
// without the separator comes back as one piece. The separator must not be empty, because start
// would then never advance.
std::vector<std::string> splitOn(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

std::string trimmedTagText(std::string_view s) { return std::string(base::TrimSpace(s)); }

// setMusicBrainzIDs: the set sorted and joined by ";", or the key removed.
void setMusicBrainzIDs(std::map<std::string, std::string>& ids, const std::string& key,
                       const std::set<std::string>& set) {
  // An empty set erases the key instead of storing an empty value, so a key that is present holds
  // at least one identifier.
  if (set.empty()) {
    ids.erase(key);
    return;
  }
  ids[key] = joinTagValues(std::vector<std::string>(set.begin(), set.end()), ";");
}

}  // namespace

// --- text helpers ---

std::string_view boundedLyrics(std::string_view lyrics) {
  if (lyrics.size() <= kMaxLyricsBytes) return lyrics;
  // A line break is one byte that no UTF-8 sequence contains, so the text
  // before it is whole characters.
  const std::size_t lastBreak = lyrics.find_last_of("\r\n", kMaxLyricsBytes);
  // The search includes index kMaxLyricsBytes itself, since a break there leaves exactly the
  // permitted number of bytes before it.
  std::string_view lines =
      lastBreak == std::string_view::npos ? std::string_view() : lyrics.substr(0, lastBreak);
  while (!lines.empty() && (lines.back() == '\n' || lines.back() == '\r')) lines.remove_suffix(1);
  // Nothing remains when the limit falls within the first line, or when only breaks come before
  // it. The cut is then made inside a line, at a character boundary.
  if (!lines.empty()) return lines;
  return base::TruncateUtf8(lyrics, kMaxLyricsBytes);
}

std::string normalizeTagKey(std::string_view key) { return audiotag::NormalizeTagKey(key); }

std::vector<std::string> splitIDs(std::string_view text) {
  std::vector<std::string> out;
  auto isCut = [](char c) { return c == '\0' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t start = 0;
  // The loop runs one past the last byte so that the end of the text closes the final piece. "a;
  // b,,c" gives a, b and c: blank pieces are skipped, while order and duplicates are kept.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ';' && text[i] != ',' && text[i] != '|') continue;
    std::string_view piece = text.substr(start, i - start);
    while (!piece.empty() && isCut(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && isCut(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    start = i + 1;
  }
  return out;
}

int64_t leadingTagInt(std::string_view text) {
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    const int digit = c - '0';
    // Tests before multiplying, so n * 10 + digit cannot overflow. Once n is INT64_MAX the test
    // holds for every further digit, and the value stays there. "12abc" gives 12; text with no
    // leading digit, such as "-5", gives 0.
    if (n > (INT64_MAX - digit) / 10) {
      n = INT64_MAX;
      continue;  // saturated; keep consuming digits
    }
    n = n * 10 + digit;
  }
  return n;
}

std::pair<int64_t, int64_t> tagPosition(std::string_view text) {
  text = base::TrimSpace(text);
  const std::size_t slash = text.find('/');
  // "3/12" gives {3, 12} and "3" gives {3, 0}, so a total of 0 stands for one that was not given.
  // Each side is trimmed on its own because leadingTagInt stops at a space.
  if (slash == std::string_view::npos) return {leadingTagInt(text), 0};
  return {leadingTagInt(base::TrimSpace(text.substr(0, slash))),
          leadingTagInt(base::TrimSpace(text.substr(slash + 1)))};
}

int64_t persistedTagInt(const core::MediaTag& tag) {
  // A missing, zero, negative or NaN number falls through to the text.
  if (tag.valueNum && *tag.valueNum > 0) {
    const double v = *tag.valueNum;
    // Casting a double outside the int64_t range is undefined behaviour. The bound sits a little
    // below INT64_MAX (about 9.22e18), so whatever passes can be cast; fractions are cut, 3.7
    // becoming 3.
    if (v >= 9.2e18) return INT64_MAX;
    return static_cast<int64_t>(v);
  }
  return leadingTagInt(tag.valueText);
}

// --- MusicBrainz track identity ---

std::optional<std::string> musicBrainzTrackIdentityKind(std::string_view name) {
  const std::string key = normalizeTagKey(name);
  // Matching the end of the normalized key lets a name with a prefix in front still count. The
  // plain "track id" name maps to the recording, and only the "release track id" name maps to
  // kMBTrackID.
  if (key.ends_with("musicbrainzreleasetrackid")) return std::string(kMBTrackID);
  if (key.ends_with("musicbrainzrecordingid") || key.ends_with("musicbrainztrackid")) {
    return std::string(kMBRecordingID);
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> describedRawTagValue(std::string_view value) {
  const std::vector<std::string> parts = splitOn(value, " | ");
  // Stops before the last piece, because a description needs a value after it. "lang=eng |
  // description=X | a | b" gives the pair X and "a | b": the pieces after the description are
  // joined again, so a value that contains the separator survives. This is the layout rawTagValue
  // writes for a RawComment.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::size_t eq = parts[i].find('=');
    if (eq == std::string::npos) continue;
    if (!base::EqualFold(base::TrimSpace(std::string_view(parts[i]).substr(0, eq)),
                         "description")) {
      continue;
    }
    std::vector<std::string> rest(parts.begin() + static_cast<std::ptrdiff_t>(i) + 1, parts.end());
    return std::make_pair(trimmedTagText(std::string_view(parts[i]).substr(eq + 1)),
                          trimmedTagText(joinTagValues(rest, " | ")));
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> rawMusicBrainzTrackIdentity(
    std::string_view name, std::string_view value) {
  std::string useName(name);
  std::string useValue(value);
  if (auto described = describedRawTagValue(value)) {
    useValue = described->second;
    // The tag's own name takes precedence; the description serves as the name only when the tag
    // name, such as a generic comment frame, identifies nothing. The value loses its description
    // prefix in both cases.
    if (!musicBrainzTrackIdentityKind(name)) useName = described->first;
  }
  auto kind = musicBrainzTrackIdentityKind(useName);
  if (!kind || base::TrimSpace(useValue).empty()) return std::nullopt;
  return std::make_pair(*kind, useValue);
}

std::map<std::string, std::string> correctMusicBrainzTrackIdentity(
    const std::map<std::string, std::string>& ids, const std::map<std::string, std::string>& raw) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : ids) {
    std::string v = cleaned(value);
    if (!v.empty()) out[key] = std::move(v);
  }
  std::set<std::string> recordings;
  std::set<std::string> releaseTracks;
  // Kept apart from the sets because a tag can be seen and still yield no identifier, for example
  // when its value is just ";". The matching key is then erased instead of keeping its earlier
  // value.
  bool sawRecording = false;
  bool sawReleaseTrack = false;
  // std::map iterates in ascending byte order of the names.
  for (const auto& [name, value] : raw) {
    auto identity = rawMusicBrainzTrackIdentity(name, value);
    if (!identity) continue;
    const bool recording = identity->first == kMBRecordingID;
    (recording ? sawRecording : sawReleaseTrack) = true;
    for (auto& id : splitIDs(identity->second)) {
      (recording ? recordings : releaseTracks).insert(std::move(id));
    }
  }
  // A kind seen among the raw tags replaces what ids held for it; a kind not seen keeps its value.
  if (sawRecording) setMusicBrainzIDs(out, std::string(kMBRecordingID), recordings);
  if (sawReleaseTrack) {
    setMusicBrainzIDs(out, std::string(kMBTrackID), releaseTracks);
  } else if (sawRecording) {
    // Only recordings were seen, so whatever kMBTrackID holds may be a misfiled recording.
    // Identifiers known as recordings are taken out and the others stay: with recordings {A},
    // "A;B" becomes "B", and "A" alone removes the key.
    std::set<std::string> keep;
    if (auto it = out.find(std::string(kMBTrackID)); it != out.end()) {
      for (auto& id : splitIDs(it->second)) {
        if (!recordings.contains(id)) keep.insert(std::move(id));
      }
    }
    setMusicBrainzIDs(out, std::string(kMBTrackID), keep);
  }
  return out;
}

// --- raw values ---

std::string rawTagValue(const RawValue& value) {
  struct Visitor {
    std::string operator()(const std::vector<std::string>& texts) const {
      return joinTagValues(texts, "; ");
    }
    std::string operator()(const std::string& text) const { return text; }
    std::string operator()(const RawUniqueFileID& ufid) const {
      return trimmedTagText(ufid.owner + " " + ufid.identifier);
    }
    std::string operator()(const RawComment& c) const {
      // Empty parts are left out, so a comment with just a language and text reads "lang=eng |
      // nice". describedRawTagValue relies on the "description=" label and on the " | " separator.
      std::vector<std::string> parts;
      if (!c.lang.empty()) parts.push_back("lang=" + c.lang);
      if (!c.description.empty()) parts.push_back("description=" + c.description);
      if (!c.text.empty()) parts.push_back(c.text);
      return joinTagValues(parts, " | ");
    }
    std::string operator()(const RawPicture& p) const {
      return trimmedTagText(p.mimeType + " " + p.pictureType + " " + p.description);
    }
    std::string operator()(const RawBytes& b) const {
      // Up to 256 bytes are written as two hex digits each, 512 characters at most; longer values
      // are reduced to their size.
      if (b.bytes.size() > 256) return fmt::format("<{} bytes>", b.bytes.size());
      std::string out;
      out.reserve(b.bytes.size() * 2);
      for (unsigned char c : b.bytes) fmt::format_to(std::back_inserter(out), "{:02x}", c);
      return out;
    }
  };
  return std::visit(Visitor{}, value);
}

std::map<std::string, std::string> stringifyRawTags(
    const std::vector<std::pair<std::string, RawValue>>& raw) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : raw) {
    std::string key = cleaned(name);
    if (key.empty()) continue;
    // Cleaning comes before the cut, so the limit applies to the text that is stored. Names that
    // become equal once cleaned share one entry, and the last value wins.
    std::string text = cleaned(rawTagValue(value));
    if (text.empty()) continue;
    cutUtf8(text, kMaxRawTagValueBytes);
    out[std::move(key)] = std::move(text);
  }
  return out;
}

TrackTags trackTagsFromReader(ReaderMetadata&& in) {
  TrackTags t;
  t.trackNo = in.track;
  t.trackTotal = in.trackTotal;
  t.disc = in.disc;
  t.discTotal = in.discTotal;
  // Must be filled before the identity correction below, which reads t.raw to decide what each
  // identifier is.
  t.raw = stringifyRawTags(in.raw);
  t.title = cleaned(in.title);
  t.album = cleaned(in.album);
  t.artist = cleaned(in.artist);
  t.albumArtist = cleaned(in.albumArtist);
  t.composer = cleaned(in.composer);
  t.genre = cleaned(in.genre);
  t.year = in.year;
  t.format = base::ToLowerSimple(in.format);
  t.fileType = base::ToLowerSimple(in.fileType);
  t.lyrics = cleanedLines(in.lyrics);
  t.comment = cleaned(in.comment);
  t.musicBrainz = correctMusicBrainzTrackIdentity(in.musicBrainz, t.raw);
  // An empty or oversized picture is dropped without failing the read; hasPicture is set only
  // together with pic.
  if (in.picture && !in.picture->data.empty() &&
      in.picture->data.size() <= kMaxEmbeddedPictureBytes) {
    t.hasPicture = true;
    t.pic = std::move(in.picture);
  }
  return t;
}

// --- file reads ---

ReadTagsResult readTagsSync(const base::Context& ctx, core::StorageProvider& provider,
                            std::string_view uri) {
  auto opened = provider.Open(ctx, uri);
  if (!opened) return ReadTagsResult{.err = opened.error()};
  std::unique_ptr<core::ReadSeekCloser> stream = std::move(*opened);
  if (stream == nullptr) return ReadTagsResult{.err = base::Error::New("open: no stream")};

  auto read = readEmbeddedTags(ctx, *stream);
  // The length comes from the audio, so an untagged file has one too; a
  // failed length read leaves it unknown for a later probe.
  auto length = audiotag::ReadLengthMs(ctx, *stream);
  const int64_t lengthMs = length ? *length : 0;
  // A failed close changes neither the tags nor the verdict.
  base::Error closeErr = stream->Close();
  (void)closeErr;
  if (!read) {
    // A file without tags is a normal outcome: ok stays false and err stays empty, but the length
    // is still reported.
    if (read.error().Is(kErrNoTags)) return ReadTagsResult{.lengthMs = lengthMs};
    return ReadTagsResult{
        .lengthMs = lengthMs,
        .err = base::Error::Wrapped(
            kErrTagExtractionFailed,
            fmt::format("{}: {}", kErrTagExtractionFailed.message(), read.error().message()))};
  }
  return ReadTagsResult{
      .tags = trackTagsFromReader(std::move(*read)), .lengthMs = lengthMs, .ok = true};
}

ReadTagsResult readTags(const base::Context& ctx, core::StorageProvider& provider,
                        std::string_view uri, std::string_view ext,
                        std::chrono::nanoseconds timeout) {
  // The file is not opened for other extensions; the default result carries neither tags nor an
  // error.
  if (!tagReadable(ext)) return ReadTagsResult{};
  // A zero or negative time-out means no time limit: the read runs on the calling thread, and only
  // ctx can end it early.
  if (timeout <= std::chrono::nanoseconds::zero()) return readTagsSync(ctx, provider, uri);

  // The reading task and this caller share only the slot and the derived
  // context, so a task that outlives a time-out touches nothing of ours.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<ReadTagsResult> result;  // guarded by mu
  };
  auto slot = std::make_shared<Slot>();
  base::CancelableContext derived = base::WithCancel(ctx);

  try {
    // The uri is copied into a string because the caller's view may end before a detached thread
    // has finished with it.
    std::thread([slot, readCtx = derived.ctx, &provider, uri = std::string(uri)] {
      ReadTagsResult result = readTagsSync(readCtx, provider, uri);
      if (readCtx.Done()) return;  // the caller has gone; the late result is dropped
      {
        std::lock_guard<std::mutex> lock(slot->mu);
        slot->result = std::move(result);
      }
      slot->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    derived.cancel();
    return ReadTagsResult{.err = base::errorf("read music tags: start reader: {}", e.what())};
  }

  // Wakes the wait below when ctx ends, which would otherwise go unnoticed until the deadline.
  // Taking the mutex first keeps the notification from falling between the waiter's check of its
  // predicate and its going to sleep.
  auto stopWatch = ctx.AfterFunc([slot] {
    std::lock_guard<std::mutex> lock(slot->mu);
    slot->cv.notify_all();
  });
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  ReadTagsResult out;
  {
    std::unique_lock<std::mutex> lock(slot->mu);
    slot->cv.wait_until(lock, deadline, [&] { return slot->result.has_value() || ctx.Done(); });
    // The result is looked at first, so a read that finished in time is returned even if ctx ended
    // at the same moment. With neither a result nor an ended ctx, the deadline has passed.
    if (slot->result) {
      out = std::move(*slot->result);
    } else if (ctx.Done()) {
      out.err = ctx.Err();
    } else {
      const std::string took = base::FormatDuration(timeout);
      base::Logf("music tags: timed out reading {} after {}; scheduling retry",
                 storage::LocalPath(uri), took);
      out.err = base::wrapf(base::kErrDeadlineExceeded, "read music tags after {}: {}", took,
                            base::kErrDeadlineExceeded.message());
    }
  }
  stopWatch();
  // After a time-out this tells the reader to stop, and a late result is dropped. After a normal
  // finish there is no reader left to stop.
  derived.cancel();
  return out;
}

LocalMetadataResult ReadLocalMetadata(const base::Context& ctx, core::StorageProvider& provider,
                                      const core::File& file, const LocalMetadataOptions& options) {
  ReadTagsResult read = readTags(ctx, provider, file.uri, file.extension, options.tagReadTimeout);
  return LocalMetadataResult{
      .metadata = LocalMetadata{.tags = std::move(read.tags), .lengthMs = read.lengthMs},
      .ok = read.ok,
      .err = read.err};
}

// --- probe tags ---

LocalMetadataResult LocalMetadataFromRawTags(const std::map<std::string, std::string>& tags) {
  TrackTags t;
  std::map<std::string, std::string> ids;
  // Names visited in ascending byte order; when two names fill one field,
  // the later name wins ("title" over "TIT2").
  for (const auto& [rawName, rawValue] : tags) {
    std::string name = cleaned(rawName);
    std::string value = cleaned(rawValue);
    if (name.empty() || value.empty()) continue;
    t.raw[name] = value;
    const std::string key = normalizeTagKey(name);
    if (key == "tit2" || key == "title") {
      t.title = value;
    } else if (key == "talb" || key == "album") {
      t.album = value;
    } else if (key == "tpe1" || key == "artist") {
      t.artist = value;
    } else if (key == "tpe2" || key == "albumartist") {
      t.albumArtist = value;
    } else if (key == "tcom" || key == "composer") {
      t.composer = value;
    } else if (key == "tcon" || key == "genre") {
      t.genre = value;
    } else if (key == "tyer" || key == "tdrc" || key == "year" || key == "date") {
      // Takes just the leading digits, so a full date such as "1999-05-01" gives 1999.
      t.year = leadingTagInt(value);
    } else if (key == "trck" || key == "track" || key == "tracknumber") {
      std::tie(t.trackNo, t.trackTotal) = tagPosition(value);
    } else if (key == "tpos" || key == "disc" || key == "discnumber") {
      std::tie(t.disc, t.discTotal) = tagPosition(value);
    } else if (key == "uslt" || key == "lyrics" || key == "unsyncedlyrics") {
      t.lyrics = value;
    } else if (key == "comm" || key == "comment") {
      t.comment = value;
    } else if (key == "acoustid" || key == "acoustidid") {
      ids[std::string(kAcoustIDID)] = value;
    } else if (key == "acoustidfingerprint") {
      ids[std::string(kAcoustIDFingerprint)] = value;
    } else if (key == "musicbrainzalbumid" || key == "musicbrainzreleaseid") {
      ids[std::string(kMBAlbumID)] = value;
    } else if (key == "musicbrainztrackid" || key == "musicbrainzrecordingid") {
      // The plain "track id" name is filed as the recording here too, in line with
      // musicBrainzTrackIdentityKind. The correction after the loop then rebuilds both identities
      // from t.raw.
      ids[std::string(kMBRecordingID)] = value;
    } else if (key == "musicbrainzreleasetrackid") {
      ids[std::string(kMBTrackID)] = value;
    } else if (key == "musicbrainzartistid") {
      ids[std::string(kMBArtistID)] = value;
    } else if (key == "musicbrainzalbumartistid") {
      ids[std::string(kMBAlbumArtistID)] = value;
    } else if (key == "musicbrainzreleasegroupid") {
      ids[std::string(kMBReleaseGroupID)] = value;
    }
  }
  t.musicBrainz = correctMusicBrainzTrackIdentity(ids, t.raw);
  // Computed before t is moved from below. One name with a non-empty value is enough, even if it
  // matches no known field.
  const bool ok = !t.raw.empty();
  return LocalMetadataResult{.metadata = LocalMetadata{std::move(t)}, .ok = ok};
}

// --- stored media tags ---

LocalMetadataResult LocalMetadataFromPersistedTags(const std::vector<core::MediaTag>& tags) {
  TrackTags t;
  std::map<std::string, std::string> ids;
  bool ok = false;
  for (const core::MediaTag& tag : tags) {
    const std::string container = trimmedTagText(tag.container);
    const std::string key = trimmedTagText(tag.key);
    if (container.empty() || key.empty()) continue;
    // A row with a container and a key counts even when its value is empty, so ok says that stored
    // tags exist, not that a field was filled.
    ok = true;
    std::string value = cleaned(tag.valueText);
    if (container == "tag") {
      if (key == "format") t.format = std::move(value);
      if (key == "file_type") t.fileType = std::move(value);
    } else if (container == "tag.normalized") {
      if (key == "title") {
        t.title = std::move(value);
      } else if (key == "album") {
        t.album = std::move(value);
      } else if (key == "artist") {
        t.artist = std::move(value);
      } else if (key == "album_artist") {
        t.albumArtist = std::move(value);
      } else if (key == "composer") {
        t.composer = std::move(value);
      } else if (key == "genre") {
        t.genre = std::move(value);
      } else if (key == "lyrics") {
        t.lyrics = std::move(value);
      } else if (key == "comment") {
        t.comment = std::move(value);
      } else if (key == "year") {
        // The number is read from the row itself, not from the cleaned text, so valueNum can take
        // precedence over valueText.
        t.year = persistedTagInt(tag);
      } else if (key == "track") {
        t.trackNo = persistedTagInt(tag);
      } else if (key == "disc") {
        t.disc = persistedTagInt(tag);
      }
    } else if (container == "tag.musicbrainz") {
      if (!value.empty()) {
        // The release track identifier is accepted under its longer stored name and filed under
        // kMBTrackID; other keys are kept as stored. The correction after the loop can still move
        // or remove it.
        ids[key == "musicbrainz_releasetrackid" ? std::string(kMBTrackID) : key] = std::move(value);
      }
    } else if (container.starts_with("tag.raw")) {
      if (!value.empty()) t.raw[key] = std::move(value);
    }
  }
  t.musicBrainz = correctMusicBrainzTrackIdentity(ids, t.raw);
  return LocalMetadataResult{.metadata = LocalMetadata{std::move(t)}, .ok = ok};
}

}  // namespace orvane::mode::music
