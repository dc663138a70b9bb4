#include "mbds/rows.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>

#include "base/text.h"
#include "textnorm/textnorm.h"

namespace orvane::mbds {

namespace {

using base::JsonArray;
using base::JsonObject;
using base::JsonValue;
using dumpingest::Row;

constexpr std::string_view kInsertArtistSQL =
    "INSERT OR IGNORE INTO artists(mbid,name,norm,sort_name,type,area,begin_date,end_date,genres) "
    "VALUES(?,?,?,?,?,?,?,?,?)";
constexpr std::string_view kInsertLabelSQL =
    "INSERT OR IGNORE INTO labels(mbid,name,norm,area,type) VALUES(?,?,?,?,?)";
constexpr std::string_view kInsertReleaseGroupSQL =
    "INSERT OR IGNORE INTO "
    "release_groups(mbid,title,norm,artist,artist_norm,first_year,first_release_date,primary_type,"
    "genres,artist_credits) VALUES(?,?,?,?,?,?,?,?,?,?)";
constexpr std::string_view kInsertReleaseSQL =
    "INSERT OR IGNORE INTO "
    "releases(mbid,rg_mbid,title,norm,artist,artist_norm,year,country,track_count,label,catno) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?)";
constexpr std::string_view kInsertAliasSQL =
    "INSERT OR IGNORE INTO artist_aliases(norm,artist_mbid,name,locale,primary_alias,type) "
    "VALUES(?,?,?,?,?,?)";
constexpr std::string_view kInsertCreditsSQL =
    "INSERT OR REPLACE INTO release_group_artist_credits(mbid,artist_credits) VALUES(?,?)";
constexpr std::string_view kInsertDatesSQL =
    "INSERT OR REPLACE INTO release_group_first_release_dates(mbid,first_release_date) "
    "VALUES(?,?)";

// How many genre names a row keeps.
constexpr int kMaxGenres = 5;

// The largest counts a real dump holds, with room to spare: the largest
// box sets hold a few hundred media, the longest digital media a few
// thousand tracks. A release beyond either is refused, so that its track
// count is a real one (and their sum cannot overflow).
constexpr std::size_t kMaxMedia = 1000;
constexpr int64_t kMaxMediumTracks = 10000;

// --- typed members ---
// Each reader takes the record as a pointer, null standing for an absent or
// null record (all its members read as absent). An absent or null member
// reads as empty text, 0 or no record; a member of another JSON type makes
// the reader return false, which fails the line.

const JsonValue* member(const JsonObject* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const JsonValue* v = o->if_contains(key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

// The view points into the parsed line.
bool readText(const JsonObject* o, std::string_view key, std::string_view& out) {
  out = {};
  const JsonValue* v = member(o, key);
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  out = std::string_view(v->get_string().data(), v->get_string().size());
  return true;
}

// Only JSON integers that fit 64 signed bits: 1.5, 1e3 and 12.0 are no
// integers.
bool readInt(const JsonObject* o, std::string_view key, int64_t& out) {
  out = 0;
  const JsonValue* v = member(o, key);
  if (v == nullptr) return true;
  if (v->is_int64()) {
    out = v->get_int64();
    return true;
  }
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get_uint64());
    return true;
  }
  return false;
}

// true or false; null and absent read as false.
bool readBool(const JsonObject* o, std::string_view key, bool& out) {
  out = false;
  const JsonValue* v = member(o, key);
  if (v == nullptr) return true;
  if (!v->is_bool()) return false;
  out = v->get_bool();
  return true;
}

bool readRecord(const JsonObject* o, std::string_view key, const JsonObject*& out) {
  out = nullptr;
  const JsonValue* v = member(o, key);
  if (v == nullptr) return true;
  if (!v->is_object()) return false;
  out = &v->get_object();
  return true;
}

// The elements of a list member, none when it is absent or null.
bool readList(const JsonObject* o, std::string_view key, std::span<const JsonValue>& out) {
  out = {};
  const JsonValue* v = member(o, key);
  if (v == nullptr) return true;
  if (!v->is_array()) return false;
  const JsonArray& a = v->get_array();
  out = std::span<const JsonValue>(a.data(), a.size());
  return true;
}

// A list element that is a record; null reads as the empty record.
bool asRecord(const JsonValue& v, const JsonObject*& out) {
  out = nullptr;
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  out = &v.get_object();
  return true;
}

// Reads a list member of records into dst, one element per record (dst is
// resized to the list and its elements reused, so their texts keep their
// memory from line to line); read(record, element) fills an element.
template <typename T, typename Read>
bool readRecordList(const JsonObject& o, std::string_view key, std::vector<T>& dst, Read read) {
  std::span<const JsonValue> items;
  if (!readList(&o, key, items)) return false;
  dst.resize(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const JsonObject* record = nullptr;
    if (!asRecord(items[i], record) || !read(record, dst[i])) return false;
  }
  return true;
}

// Stored texts are valid UTF-8: each invalid byte becomes U+FFFD. Most
// texts are valid and only pay the check.
std::string stored(std::string_view s) {
  return base::IsValidUtf8(s) ? std::string(s) : base::ToValidUtf8(s);
}

void assignStored(std::string& dst, std::string_view s) {
  if (base::IsValidUtf8(s)) {
    dst.assign(s);
  } else {
    dst = base::ToValidUtf8(s);
  }
}

std::string storedTrimmed(std::string_view s) { return stored(base::TrimSpace(s)); }

// Appends one row of the values (int64_t or std::string each), moved in.
template <typename... V>
void appendRow(std::vector<Row>& out, V&&... values) {
  Row& row = out.emplace_back();
  row.reserve(sizeof...(V));
  (row.emplace_back(std::forward<V>(values)), ...);
}

// The common acceptance: an identifier, and a name or title that is not
// blank.
bool accepted(std::string_view id, std::string_view name) {
  return !id.empty() && !base::TrimSpace(name).empty();
}

}  // namespace

// The line reader and the lists of the line being read, kept from line to
// line so that their memory is reused.
namespace {

// The members the parsers read; the value of every other member is
// dropped while the line is parsed, so that a line's value holds only what
// is read (a release's relations and annotation, and the credits of its
// tracks and recordings, never reach memory, whatever the line's size).
// Credits are read at the top of a line only.
bool readMember(std::string_view key, std::size_t depth) {
  static constexpr std::string_view kRead[] = {
      "aliases",   "area",      "artist",       "begin",     "catalog-number",
      "count",     "country",   "date",         "end",       "first-release-date",
      "genres",    "id",        "joinphrase",   "label",     "label-info",
      "length",    "life-span", "locale",       "media",     "name",
      "position",  "primary",   "primary-type", "recording", "release-group",
      "sort-name", "title",     "track-count",  "tracks",    "type",
  };
  if (key == "artist-credit") return depth == 1;
  return std::binary_search(std::begin(kRead), std::end(kRead), key);
}

}  // namespace

struct RowParser::Impl {
  // An alias of an artist line, its texts pointing into the parsed line.
  struct aliasView {
    std::string_view name;
    std::string_view sortName;
    std::string_view locale;
    std::string_view type;
    bool primary = false;
  };

  struct artistLine {
    std::string_view id, name, sortName, type, area, begin, end;
  };

  struct labelLine {
    std::string_view id, name, type, area;
  };

  struct releaseGroupLine {
    std::string_view id, title, primaryType, firstReleaseDate;
  };

  base::JsonLineReader reader{readMember};
  std::vector<mbCredit> credits;
  std::vector<mbTag> tags;
  std::vector<aliasView> aliases;

  bool parse(RowKind kind, std::string_view line, std::vector<Row>& out);

  // Reading the records; false for a line that is not one.
  bool readCredits(const JsonObject& o);
  bool readTags(const JsonObject& o);
  bool readAliases(const JsonObject& o);
  bool readArtist(const JsonObject& o, artistLine& a);
  bool readLabel(const JsonObject& o, labelLine& l);
  bool readReleaseGroup(const JsonObject& o, releaseGroupLine& rg);

  // The rows of each kind; false for an unparseable line (rows appended
  // before the failure are the caller's to drop).
  bool artistRows(const JsonObject& o, std::vector<Row>& out);
  bool aliasRows(const JsonObject& o, std::vector<Row>& out);
  bool labelRows(const JsonObject& o, std::vector<Row>& out);
  bool releaseGroupRows(RowKind kind, const JsonObject& o, std::vector<Row>& out);
  bool releaseRows(bool withTracks, const JsonObject& o, std::vector<Row>& out);
};

bool RowParser::Impl::readCredits(const JsonObject& o) {
  return readRecordList(o, "artist-credit", credits, [](const JsonObject* c, mbCredit& dst) {
    const JsonObject* artist = nullptr;
    std::string_view name, join, id, artistName, sortName;
    if (!readText(c, "name", name) || !readText(c, "joinphrase", join) ||
        !readRecord(c, "artist", artist) || !readText(artist, "id", id) ||
        !readText(artist, "name", artistName) || !readText(artist, "sort-name", sortName)) {
      return false;
    }
    assignStored(dst.name, name);
    assignStored(dst.joinphrase, join);
    assignStored(dst.artistID, id);
    assignStored(dst.artistName, artistName);
    assignStored(dst.artistSortName, sortName);
    return true;
  });
}

bool RowParser::Impl::readTags(const JsonObject& o) {
  return readRecordList(o, "genres", tags, [](const JsonObject* t, mbTag& dst) {
    std::string_view name;
    if (!readText(t, "name", name) || !readInt(t, "count", dst.count)) return false;
    assignStored(dst.name, name);
    return true;
  });
}

bool RowParser::Impl::readAliases(const JsonObject& o) {
  return readRecordList(o, "aliases", aliases, [](const JsonObject* a, aliasView& dst) {
    return readText(a, "name", dst.name) && readText(a, "sort-name", dst.sortName) &&
           readText(a, "locale", dst.locale) && readText(a, "type", dst.type) &&
           readBool(a, "primary", dst.primary);
  });
}

bool RowParser::Impl::readArtist(const JsonObject& o, artistLine& a) {
  const JsonObject* area = nullptr;
  const JsonObject* life = nullptr;
  return readText(&o, "id", a.id) && readText(&o, "name", a.name) &&
         readText(&o, "sort-name", a.sortName) && readText(&o, "type", a.type) &&
         readRecord(&o, "area", area) && readText(area, "name", a.area) &&
         readRecord(&o, "life-span", life) && readText(life, "begin", a.begin) &&
         readText(life, "end", a.end) && readTags(o) && readAliases(o) && accepted(a.id, a.name);
}

bool RowParser::Impl::readLabel(const JsonObject& o, labelLine& l) {
  const JsonObject* area = nullptr;
  return readText(&o, "id", l.id) && readText(&o, "name", l.name) && readText(&o, "type", l.type) &&
         readRecord(&o, "area", area) && readText(area, "name", l.area) && accepted(l.id, l.name);
}

bool RowParser::Impl::readReleaseGroup(const JsonObject& o, releaseGroupLine& rg) {
  return readText(&o, "id", rg.id) && readText(&o, "title", rg.title) &&
         readText(&o, "primary-type", rg.primaryType) &&
         readText(&o, "first-release-date", rg.firstReleaseDate) && readCredits(o) && readTags(o) &&
         accepted(rg.id, rg.title);
}

bool RowParser::Impl::artistRows(const JsonObject& o, std::vector<Row>& out) {
  artistLine a;
  if (!readArtist(o, a)) return false;
  appendRow(out, stored(a.id), stored(a.name), textnorm::Norm(a.name), stored(a.sortName),
            stored(a.type), stored(a.area), stored(a.begin), stored(a.end), topGenres(tags));
  return true;
}

bool RowParser::Impl::aliasRows(const JsonObject& o, std::vector<Row>& out) {
  artistLine a;
  if (!readArtist(o, a)) return false;
  const std::string artistKey = textnorm::Norm(a.name);
  const std::size_t first = out.size();
  // Whether this line already gave a row of this key and text. Lines hold
  // a handful of aliases, so a look back over their rows is enough.
  auto produced = [&](const std::string& key, const std::string& text) {
    return std::any_of(
        out.begin() + static_cast<std::ptrdiff_t>(first), out.end(), [&](const Row& r) {
          return std::get<std::string>(r[0]) == key && std::get<std::string>(r[2]) == text;
        });
  };
  for (const aliasView& alias : aliases) {
    for (std::string_view raw : {alias.name, alias.sortName}) {
      const std::string_view trimmed = base::TrimSpace(raw);
      if (trimmed.empty()) continue;
      std::string key = textnorm::Norm(trimmed);
      if (key.empty() || key == artistKey) continue;
      std::string text = stored(trimmed);
      if (produced(key, text)) continue;
      appendRow(out, std::move(key), stored(a.id), std::move(text), stored(alias.locale),
                int64_t{alias.primary ? 1 : 0}, stored(alias.type));
    }
  }
  return true;
}

bool RowParser::Impl::labelRows(const JsonObject& o, std::vector<Row>& out) {
  labelLine l;
  if (!readLabel(o, l)) return false;
  appendRow(out, stored(l.id), stored(l.name), textnorm::Norm(l.name), stored(l.area),
            stored(l.type));
  return true;
}

bool RowParser::Impl::releaseGroupRows(RowKind kind, const JsonObject& o, std::vector<Row>& out) {
  releaseGroupLine rg;
  if (!readReleaseGroup(o, rg)) return false;
  switch (kind) {
    case RowKind::kReleaseGroupCredits:
      appendRow(out, stored(rg.id), encodeArtistCredits(credits));
      return true;
    case RowKind::kReleaseGroupDates:
      appendRow(out, stored(rg.id), storedTrimmed(rg.firstReleaseDate));
      return true;
    default:
      break;
  }
  std::string credit = creditString(credits);
  std::string creditNorm = textnorm::Norm(credit);
  appendRow(out, stored(rg.id), stored(rg.title), textnorm::Norm(rg.title), std::move(credit),
            std::move(creditNorm), yearOf(rg.firstReleaseDate), storedTrimmed(rg.firstReleaseDate),
            stored(rg.primaryType), topGenres(tags), encodeArtistCredits(credits));
  return true;
}

bool RowParser::Impl::releaseRows(bool withTracks, const JsonObject& o, std::vector<Row>& out) {
  std::string_view id, title, date, country, rgID, label, catno;
  const JsonObject* rg = nullptr;
  std::span<const JsonValue> labelInfo, media;
  if (!readText(&o, "id", id) || !readText(&o, "title", title) || !readText(&o, "date", date) ||
      !readText(&o, "country", country) || !readRecord(&o, "release-group", rg) ||
      !readText(rg, "id", rgID) || !readCredits(o) || !readList(&o, "label-info", labelInfo) ||
      !readList(&o, "media", media) || !accepted(id, title) || media.size() > kMaxMedia) {
    return false;
  }
  for (std::size_t i = 0; i < labelInfo.size(); ++i) {
    const JsonObject* info = nullptr;
    const JsonObject* lbl = nullptr;
    std::string_view name, number;
    if (!asRecord(labelInfo[i], info) || !readText(info, "catalog-number", number) ||
        !readRecord(info, "label", lbl) || !readText(lbl, "name", name)) {
      return false;
    }
    if (i == 0) {
      label = name;
      catno = number;
    }
  }

  // The release row goes first; its track count is known once the media
  // are walked.
  const std::size_t releaseAt = out.size();
  std::string credit = creditString(credits);
  std::string creditNorm = textnorm::Norm(credit);
  if (withTracks) {
    appendRow(out, int64_t{kReleaseRow}, stored(id), stored(rgID), stored(title),
              textnorm::Norm(title), std::move(credit), std::move(creditNorm), yearOf(date),
              stored(country), int64_t{0}, stored(label), stored(catno));
  } else {
    appendRow(out, stored(id), stored(rgID), stored(title), textnorm::Norm(title),
              std::move(credit), std::move(creditNorm), yearOf(date), stored(country), int64_t{0},
              stored(label), stored(catno));
  }
  const std::size_t trackCountAt = withTracks ? 9 : 8;
  const std::string releaseID = stored(id);

  int64_t trackCount = 0;
  for (std::size_t m = 0; m < media.size(); ++m) {
    const JsonObject* medium = nullptr;
    int64_t position = 0, listed = 0;
    std::span<const JsonValue> tracks;
    if (!asRecord(media[m], medium) || !readInt(medium, "position", position) ||
        !readInt(medium, "track-count", listed) || !readList(medium, "tracks", tracks) ||
        listed > kMaxMediumTracks || tracks.size() > static_cast<std::size_t>(kMaxMediumTracks)) {
      return false;
    }
    trackCount += listed > 0 ? listed : static_cast<int64_t>(tracks.size());
    const int64_t disc = position > 0 ? position : static_cast<int64_t>(m + 1);
    for (std::size_t t = 0; t < tracks.size(); ++t) {
      const JsonObject* track = nullptr;
      const JsonObject* recording = nullptr;
      std::string_view trackTitle, recordingID, recordingTitle;
      int64_t trackPos = 0, length = 0, recordingLength = 0;
      if (!asRecord(tracks[t], track) || !readText(track, "title", trackTitle) ||
          !readInt(track, "position", trackPos) || !readInt(track, "length", length) ||
          !readRecord(track, "recording", recording) || !readText(recording, "id", recordingID) ||
          !readText(recording, "title", recordingTitle) ||
          !readInt(recording, "length", recordingLength)) {
        return false;
      }
      recordingID = base::TrimSpace(recordingID);
      if (!withTracks || recordingID.empty()) continue;
      std::string_view shownTitle = base::TrimSpace(trackTitle);
      if (shownTitle.empty()) shownTitle = base::TrimSpace(recordingTitle);
      appendRow(out, int64_t{kTrackRow}, std::string(releaseID), disc,
                trackPos > 0 ? trackPos : static_cast<int64_t>(t + 1), stored(shownTitle),
                length > 0 ? length : recordingLength, stored(recordingID));
    }
  }
  out[releaseAt][trackCountAt] = trackCount;
  return true;
}

bool RowParser::Impl::parse(RowKind kind, std::string_view line, std::vector<Row>& out) {
  if (reader.Parse(line)) return false;
  const JsonValue& v = reader.value();
  if (!v.is_object()) return false;
  const JsonObject& o = v.get_object();
  switch (kind) {
    case RowKind::kArtist:
      return artistRows(o, out);
    case RowKind::kArtistAliases:
      return aliasRows(o, out);
    case RowKind::kLabel:
      return labelRows(o, out);
    case RowKind::kReleaseGroup:
    case RowKind::kReleaseGroupCredits:
    case RowKind::kReleaseGroupDates:
      return releaseGroupRows(kind, o, out);
    case RowKind::kRelease:
      return releaseRows(/*withTracks=*/false, o, out);
    case RowKind::kReleaseRows:
      return releaseRows(/*withTracks=*/true, o, out);
  }
  return false;
}

RowParser::RowParser(RowKind kind) : kind_(kind), impl_(std::make_unique<Impl>()) {}
RowParser::~RowParser() = default;

bool RowParser::Parse(std::string_view line, std::vector<dumpingest::Row>& out) {
  const std::size_t start = out.size();
  if (impl_->parse(kind_, line, out)) return true;
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
  return false;
}

void WriteJSON(base::JsonWriter& w, const ArtistCredit& c) {
  w.BeginObject();
  w.Member("mbid", c.MBID);
  w.Member("name", c.Name);
  w.MemberOmitEmpty("creditedName", c.CreditedName);
  w.MemberOmitEmpty("joinPhrase", c.JoinPhrase);
  w.EndObject();
}

base::Error ReadJSON(const base::JsonValue& v, ArtistCredit& c) {
  if (!v.is_object()) return base::Error::New("json: artist credit is not an object");
  const JsonObject& o = v.get_object();
  ArtistCredit read;
  if (auto err = base::ReadMember(o, "mbid", read.MBID)) return err;
  if (auto err = base::ReadMember(o, "name", read.Name)) return err;
  if (auto err = base::ReadMember(o, "creditedName", read.CreditedName)) return err;
  if (auto err = base::ReadMember(o, "joinPhrase", read.JoinPhrase)) return err;
  c = std::move(read);
  return base::Error();
}

std::string creditString(const std::vector<mbCredit>& credits) {
  std::string s;
  for (const mbCredit& c : credits) {
    s += c.name;
    s += c.joinphrase;
  }
  const std::string_view trimmed = base::TrimSpace(s);
  if (trimmed.size() == s.size()) return s;
  return std::string(trimmed);
}

std::vector<ArtistCredit> structuredArtistCredits(const std::vector<mbCredit>& credits) {
  std::vector<ArtistCredit> out;
  out.reserve(credits.size());
  for (const mbCredit& c : credits) {
    const std::string_view credited = base::TrimSpace(c.name);
    std::string_view shown = base::TrimSpace(c.artistName);
    if (shown.empty()) shown = credited;
    if (shown.empty()) continue;
    out.push_back({std::string(base::TrimSpace(c.artistID)), std::string(shown),
                   std::string(credited), c.joinphrase});
  }
  return out;
}

std::string encodeArtistCredits(const std::vector<mbCredit>& credits) {
  base::JsonWriter w;
  w.BeginArray();
  for (const ArtistCredit& c : structuredArtistCredits(credits)) WriteJSON(w, c);
  w.EndArray();
  return w.Take();
}

std::string topGenres(const std::vector<mbTag>& tags) {
  std::vector<const mbTag*> byVotes;
  byVotes.reserve(tags.size());
  for (const mbTag& t : tags) byVotes.push_back(&t);
  std::stable_sort(byVotes.begin(), byVotes.end(),
                   [](const mbTag* a, const mbTag* b) { return a->count > b->count; });
  std::string out;
  int taken = 0;
  for (const mbTag* t : byVotes) {
    const std::string_view name = base::TrimSpace(t->name);
    if (name.empty()) continue;
    if (taken > 0) out += ';';
    out += name;
    if (++taken == kMaxGenres) break;
  }
  return out;
}

int64_t yearOf(std::string_view date) {
  if (date.size() < 4) return 0;
  int64_t n = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = date[i];
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n >= 1000 && n <= 3000 ? n : 0;
}

std::string_view insertSQL(RowKind kind) {
  switch (kind) {
    case RowKind::kArtist:
      return kInsertArtistSQL;
    case RowKind::kLabel:
      return kInsertLabelSQL;
    case RowKind::kReleaseGroup:
      return kInsertReleaseGroupSQL;
    case RowKind::kRelease:
    case RowKind::kReleaseRows:
      return kInsertReleaseSQL;
    case RowKind::kArtistAliases:
      return kInsertAliasSQL;
    case RowKind::kReleaseGroupCredits:
      return kInsertCreditsSQL;
    case RowKind::kReleaseGroupDates:
      return kInsertDatesSQL;
  }
  return {};
}

std::optional<RowKind> entityRowKind(std::string_view entity) {
  if (entity == "artist") return RowKind::kArtist;
  if (entity == "label") return RowKind::kLabel;
  if (entity == "release-group") return RowKind::kReleaseGroup;
  if (entity == "release") return RowKind::kRelease;
  return std::nullopt;
}

}  // namespace orvane::mbds
