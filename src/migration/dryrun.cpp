// The dry run of a migration: matching, consensus, collection previews,
// target hashes and staging.
#include "migration/dryrun.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "base/time.h"
#include "graph/migration/migration_staging.h"
#include "graph/store.h"

namespace orvane::migration {

// Returned when the catalogue's revision at staging differs from the one read at the start.
// Nothing has been staged then, and a new dry run can succeed.
const base::Error kErrGraphChangedDuringDryRun =
    base::Error::Sentinel("migration: graph changed during dry run; retry");
// DryRun returns this wrapped with the run's id, when the same run has been applied before.
const base::Error kErrSnapshotAlreadyApplied =
    base::Error::Sentinel("migration: snapshot already applied");

namespace {

using graph::MigrationEntityCandidate;
using graph::MigrationFileCandidate;

// The first three are statuses, and ambiguous and unmatched serve as rules too. The words go into
// the report, the staging rows and the evidence codes, and RuleScore compares against them, so
// changing one changes stored data.
constexpr std::string_view kDryRunAutomatic = "automatic";
constexpr std::string_view kDryRunAmbiguous = "ambiguous";
constexpr std::string_view kDryRunUnmatched = "unmatched";
constexpr std::string_view kDryRunRuleFile = "exact_file";
constexpr std::string_view kDryRunRuleExternalId = "exact_external_id";
constexpr std::string_view kDryRunRuleStructure = "exact_structure";

// Playable entities need a file behind them before identifier or structure evidence may pick them.
bool dryRunPlayable(std::string_view type) {
  return type == "movies.movie" || type == "tv.episode" || type == "music.track";
}

// Containers skip file, identifier and structure evidence and are decided by their children alone.
// An artist is not one of them and can still match by identifier.
bool dryRunContainer(std::string_view itemType) {
  return itemType == "album" || itemType == "season" || itemType == "show";
}

// The kind of parent link that leads from a child to this container. Callers pass container types
// only, so the last return stands for a show.
std::string_view dryRunParentKind(std::string_view itemType) {
  if (itemType == "album") return "album";
  if (itemType == "season") return "season";
  return "show";
}

// Names compare lower-cased, trimmed, with every run of white space as one
// space.
std::string dryRunFoldName(std::string_view s) {
  const std::string lower = base::ToLowerSimple(s);
  std::string out;
  // Fields drops the white space at both ends as well, so "  Kind  of Blue " becomes "kind of
  // blue".
  for (std::string_view f : base::Fields(lower)) {
    if (!out.empty()) out.push_back(' ');
    out.append(f);
  }
  return out;
}

// The NUL between the parts keeps different lists apart: "ab","c" and "a","bc" would otherwise
// give the same key.
std::string dryRunJoinKey(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out.push_back('\0');
    first = false;
    out.append(p);
  }
  return out;
}

// A numeric attribute: an integer from a number or from decimal text,
// anything else 0.
int64_t dryRunAttrInt(const base::JsonObject& attrs, std::string_view key) {
  const base::JsonValue* v = attrs.if_contains(key);
  if (v == nullptr) return 0;
  // The parser may hold a number in any of three forms, so each is tried. A fraction is cut off,
  // so 3.0 and 3.7 both give 3.
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  if (v->is_double()) {
    const double d = v->as_double();
    return std::isfinite(d) ? static_cast<int64_t>(d) : 0;
  }
  if (v->is_string()) {
    const std::string_view s = v->as_string();
    int64_t out = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole text has to be the number: "7" gives 7, while "7/12" and " 7" give 0. As 0 also
    // stands for a missing value, callers need care when 0 is a real one.
    if (ec == std::errc() && end == s.data() + s.size()) return out;
  }
  return 0;
}

// A text attribute, folded; nullopt when absent (matches nothing).
std::optional<std::string> dryRunAttrName(const base::JsonObject& attrs, std::string_view key) {
  const base::JsonValue* v = attrs.if_contains(key);
  // Nullopt differs from every string, even the empty one, so an entity without the attribute
  // cannot equal an item whose name is empty.
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->is_string()) return dryRunFoldName(v->as_string());
  // A name stored as a bare number is compared by its text, so the number 1984 equals the title
  // "1984".
  return dryRunFoldName(base::SerializeJson(*v));
}

// Nullopt for text that is not JSON or not an object; structure matching then passes over that
// entity.
std::optional<base::JsonObject> dryRunParseAttrs(std::string_view text) {
  auto v = base::ParseJson(text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v->as_object());
}

// Structure equality of an item and an entity's attributes (the entity's
// duration for tracks).
bool dryRunStructureEqual(const Item& item, const base::JsonObject& attrs, double entityDuration) {
  if (item.type == "track") {
    // A title alone is too weak, so a track without a number, an album or an artist is refused
    // before anything is compared.
    if (item.track <= 0 || item.album.empty() || item.artist.empty()) return false;
    if (dryRunAttrName(attrs, "title") != dryRunFoldName(item.title)) return false;
    if (dryRunAttrName(attrs, "album") != dryRunFoldName(item.album)) return false;
    if (dryRunAttrName(attrs, "artist") != dryRunFoldName(item.artist)) return false;
    if (dryRunAttrInt(attrs, "trackNo") != item.track) return false;
    // The disc is compared only when the item states one, so a source without disc numbers can
    // still match.
    if (item.disc > 0 && dryRunAttrInt(attrs, "disc") != item.disc) return false;
    // A known length must be confirmed: 241.5 against 243 seconds passes, 240 against 243 does
    // not, and neither does an entity whose length is unknown. An item without a length skips the
    // check.
    if (item.durationSec > 0) {
      return entityDuration > 0 && std::fabs(entityDuration - item.durationSec) <= 2.0;
    }
    return true;
  }
  if (item.type == "episode") {
    // Season 0 is accepted, episode 0 is not. An episode carries its show's name in artist, which
    // is why artist is compared with the show attribute below.
    if (item.artist.empty() || item.title.empty() || item.season < 0 || item.episode <= 0) {
      return false;
    }
    return dryRunAttrName(attrs, "show") == dryRunFoldName(item.artist) &&
           dryRunAttrInt(attrs, "season") == item.season &&
           dryRunAttrInt(attrs, "episode") == item.episode &&
           dryRunAttrName(attrs, "title") == dryRunFoldName(item.title);
  }
  return false;
}

// The key structure candidates are gathered by: the folded names that
// structure equality compares; "" when the item can never match by
// structure.
std::string dryRunStructureKey(const Item& item) {
  // The conditions have to stay the same as in dryRunStructureEqual, or an item that could match
  // would never have its candidates gathered. Numbers and lengths are left out of the key and
  // compared afterwards.
  if (item.type == "track") {
    if (item.track <= 0 || item.album.empty() || item.artist.empty()) return "";
    return dryRunJoinKey(
        {dryRunFoldName(item.title), dryRunFoldName(item.album), dryRunFoldName(item.artist)});
  }
  if (item.type == "episode") {
    if (item.artist.empty() || item.title.empty() || item.season < 0 || item.episode <= 0) {
      return "";
    }
    return dryRunJoinKey({dryRunFoldName(item.artist), dryRunFoldName(item.title)});
  }
  return "";
}

// Builds the same key from the catalogue's side, so the folding and the order of the names must
// follow dryRunStructureKey. A row that lacks a name gives "", which no item asks for, and is
// passed over.
std::string dryRunStructureRowKey(std::string_view type, const graph::MigrationStructureRow& r) {
  auto fold = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string>(dryRunFoldName(*s)) : std::nullopt;
  };
  if (type == "music.track") {
    auto title = fold(r.title), album = fold(r.album), artist = fold(r.artist);
    if (!title || !album || !artist) return "";
    return dryRunJoinKey({*title, *album, *artist});
  }
  auto show = fold(r.show), title = fold(r.title);
  if (!show || !title) return "";
  return dryRunJoinKey({*show, *title});
}

// The provider ignores case and the value keeps it: " IMDB" with "tt0000101 " gives the same key
// as "imdb" with "tt0000101". Both items and catalogue rows go through here.
std::string dryRunIdentifierKey(std::string_view provider, std::string_view value) {
  return dryRunJoinKey({base::ToLowerSimple(base::TrimSpace(provider)), base::TrimSpace(value)});
}

// The state that an item keeps when no evidence is found. Later steps overwrite it in place.
Match dryRunStartMatch(const Item& item) {
  Match m;
  m.sourceKey = item.key;
  m.itemType = item.type;
  m.title = item.title;
  m.status = kDryRunUnmatched;
  m.rule = kDryRunUnmatched;
  m.evidenceCode = "no_candidate";
  return m;
}

// Leaves the file id and the part targets alone: file matching fills them after this call, and
// container consensus clears them before it. The evidence code is built from the rule, as in
// unique_exact_file.
void dryRunSetAutomatic(Match& m, std::string_view rule, std::string_view entity,
                        std::string targetHash) {
  m.status = kDryRunAutomatic;
  m.rule = rule;
  m.evidenceCode = "unique_" + std::string(rule);
  m.orvaneEntityId = entity;
  m.targetHash = std::move(targetHash);
}

// Sets no entity, file or target hash, so a conflict proposes no target. An item marked by file or
// identifier evidence is not passed on to the next kind of evidence.
void dryRunSetAmbiguous(Match& m, std::string_view code) {
  m.status = kDryRunAmbiguous;
  m.rule = kDryRunAmbiguous;
  m.evidenceCode = code;
}

// The entities matching has asked for, fetched in batches on demand.
class DryRunEntities {
 public:
  // Keeps references to the staging and the context, so both must outlive this object.
  DryRunEntities(graph::MigrationStaging& staging, const base::Context& ctx)
      : staging_(staging), ctx_(ctx) {}

  // Fetches the ids not asked for before in one call. An id is marked before the fetch, so one
  // that the catalogue does not know is not asked for again. Callers end the dry run on an error,
  // so a failed batch needs no second try.
  base::Error ensure(const std::vector<std::string>& ids) {
    std::vector<std::string> missing;
    for (const std::string& id : ids) {
      if (!id.empty() && asked_.insert(id).second) missing.push_back(id);
    }
    if (missing.empty()) return base::Error();
    auto rows = staging_.Entities(ctx_, missing);
    if (!rows) return rows.error();
    for (auto& e : *rows) {
      // The id is copied first, because the entity that holds it is moved in the same call.
      std::string id = e.id;
      known_.emplace(std::move(id), std::move(e));
    }
    return base::Error();
  }
  // Null for an id that was not asked for or is not in the catalogue. The pointer stays good while
  // more entities are added, as an unordered_map does not move its elements when it grows.
  const MigrationEntityCandidate* find(const std::string& id) const {
    auto it = known_.find(id);
    return it == known_.end() ? nullptr : &it->second;
  }
  // Whether an entity of the identifier and structure evidence counts for
  // the mapped type: the same type, and file-backed when it is playable.
  bool counts(const std::string& id, std::string_view type) const {
    const MigrationEntityCandidate* e = find(id);
    return e != nullptr && e->type == type && (!dryRunPlayable(type) || e->fileBacked);
  }

 private:
  graph::MigrationStaging& staging_;
  const base::Context& ctx_;
  // Holds the ids that were not found too, which known_ cannot show.
  std::unordered_set<std::string> asked_;
  std::unordered_map<std::string, MigrationEntityCandidate> known_;
};

// The file candidates of every part path, by exact and by folded path.
struct DryRunFiles {
  // The two indexes hold positions and not pointers, because rows grows while they are filled. One
  // catalogue row can be here twice, from the exact and from the folded lookup.
  std::vector<MigrationFileCandidate> rows;
  std::unordered_map<std::string, std::vector<size_t>> exact;
  std::unordered_map<std::string, std::vector<size_t>> folded;
};

base::Result<DryRunFiles> dryRunLoadFiles(const base::Context& ctx,
                                          graph::MigrationStaging& staging,
                                          const std::set<std::string>& exactPaths,
                                          const std::set<std::string>& foldedPaths) {
  DryRunFiles files;
  auto load = [&](const std::set<std::string>& keys, bool folded) -> base::Error {
    // Without keys of a kind there is no query at all, as when no path map ignores case.
    if (keys.empty()) return base::Error();
    const std::vector<std::string> list(keys.begin(), keys.end());
    auto rows = staging.FilesAtPaths(ctx, list, folded);
    if (!rows) return rows.error();
    for (auto& r : *rows) {
      // The position and the normalised path are taken before the row is moved into the list.
      const size_t i = files.rows.size();
      const std::string norm = NormalizePath(r.path);
      files.rows.push_back(std::move(r));
      if (folded) {
        files.folded[FoldPath(norm)].push_back(i);
      } else {
        files.exact[norm].push_back(i);
      }
    }
    return base::Error();
  };
  if (base::Error err = load(exactPaths, false)) return err;
  if (base::Error err = load(foldedPaths, true)) return err;
  return files;
}

// Whether a file candidate is corroborated without contradiction by part.
bool dryRunCorroborates(const Part& part, const MigrationFileCandidate& file) {
  // A matching path is not proof enough. At least one of size, length and hash must agree, and
  // none that can be compared may disagree. A part of 100 bytes at a file of 100 bytes passes; a
  // part that states nothing fails.
  bool corroborated = false;
  if (part.size > 0) {
    // A known part size must equal the file's even when the file's size is 0. Length and hash are
    // compared only when both sides have one.
    if (part.size != file.size) return false;
    corroborated = true;
  }
  if (part.durationSec > 0 && file.durationSec > 0) {
    // Lengths may differ by up to two seconds: 5400 and 5401.5 agree, 5400 and 5403 do not.
    if (std::fabs(part.durationSec - file.durationSec) > 2.0) return false;
    corroborated = true;
  }
  if (!part.contentHash.empty() && !file.contentHash.empty()) {
    if (base::AsciiLower(part.contentHash) != base::AsciiLower(file.contentHash)) return false;
    corroborated = true;
  }
  return corroborated;
}

// File evidence. Answers true when matching ends here (a match or a
// conflict); otherwise notes whether a usable path was seen.
bool dryRunMatchFiles(const Item& item, std::string_view entityType,
                      const std::vector<std::vector<CandidatePath>>& candidates,
                      const DryRunFiles& files, Match& m, bool& usablePath) {
  usablePath = false;
  std::vector<PartTarget> targets;
  std::set<std::string> entities;
  bool everyPartOne = true;
  for (size_t ordinal = 0; ordinal < item.parts.size(); ++ordinal) {
    const Part& part = item.parts[ordinal];
    // The candidate lists stand in the order of the parts; DryRun has to have filled one for each
    // part.
    const auto& paths = candidates[ordinal];
    if (!paths.empty()) usablePath = true;
    // Two path maps, or the exact and the folded lookup, may lead to the same file. Collecting
    // pairs of file and entity counts that as one find and not as a conflict.
    std::set<std::pair<std::string, std::string>> pairs;
    const MigrationFileCandidate* kept = nullptr;
    for (const CandidatePath& cp : paths) {
      const auto& index = cp.caseInsensitive ? files.folded : files.exact;
      auto it = index.find(cp.path);
      if (it == index.end()) continue;
      for (size_t i : it->second) {
        const MigrationFileCandidate& f = files.rows[i];
        // A file linked to an entity of another type is no evidence for this item.
        if (f.entityType != entityType) continue;
        const std::string norm = NormalizePath(f.path);
        // Compares the path again in the form the candidate asks for, so a row counts only if its
        // own normalised path is the one sought.
        if ((cp.caseInsensitive ? FoldPath(norm) : norm) != cp.path) continue;
        if (!dryRunCorroborates(part, f)) continue;
        // Points into files.rows, which does not change during matching. It is used only when
        // there is a single pair, and then it is that pair's row.
        if (pairs.insert({f.fileId, f.entityId}).second) kept = &f;
      }
    }
    // One part with two possible targets is enough to make the whole item ambiguous; the other
    // parts cannot settle it.
    if (pairs.size() > 1) {
      dryRunSetAmbiguous(m, "exact_file_conflict");
      return true;
    }
    if (pairs.size() == 1) {
      targets.push_back(
          {static_cast<int64_t>(ordinal), kept->fileId, kept->entityId, FileTargetHash(*kept)});
      entities.insert(kept->entityId);
    } else {
      // The loop goes on, since the parts that remain may still show a conflict.
      everyPartOne = false;
    }
  }
  // Each part found one file, but the files belong to different entities. This counts as a
  // conflict even if another part found nothing.
  if (entities.size() > 1) {
    dryRunSetAmbiguous(m, "exact_file_conflict");
    return true;
  }
  if (everyPartOne && !targets.empty()) {
    // The last part stands for the item: a film in two files f1 and f2 of entity m1 gets the file
    // f2 and f2's hash. Each part's own file and hash go into partTargets.
    dryRunSetAutomatic(m, kDryRunRuleFile, targets.back().entityId, targets.back().targetHash);
    m.orvaneFileId = targets.back().fileId;
    m.partTargets = std::move(targets);
    return true;
  }
  // A path could be formed but not every part found an acceptable file. The code stays in the
  // report only if identifiers and structure decide nothing either.
  if (usablePath) m.evidenceCode = "path_not_admitted";
  return false;
}

// Names the kinds of change an apply would bring for a matched item. The first two are there for
// each item; the others depend on what the source supplied. An unwatched film at 600 seconds gets
// playback_state, one at 0 does not.
std::vector<std::string> dryRunChanges(const Item& item) {
  std::vector<std::string> out = {"source_identity", "editorial_observations"};
  if (!item.externalIds.empty()) out.emplace_back("external_identity_claims");
  if (item.userState) {
    if (item.userState->rating) out.emplace_back("rating_source_state");
    if (item.userState->watched || item.userState->positionSec > 0) {
      out.emplace_back("playback_state");
    }
  }
  return out;
}

// The run's staging row, its source's and its path maps'.
graph::ImportRunRows dryRunRunRows(const Manifest& manifest, const Report& report,
                                   const std::vector<PathMap>& pathMaps, std::string now) {
  graph::ImportRunRows rows;
  rows.runId = report.runId;
  rows.sourceType = manifest.source.type;
  rows.instanceId = manifest.source.instanceId;
  rows.snapshotHash = manifest.snapshotHash;
  rows.adapterVersion = manifest.source.adapterVersion;
  rows.normalizerVersion = manifest.source.normalizerVersion;
  rows.targetProfileId = manifest.targetProfileId;
  rows.graphRevision = report.graphRevision;
  rows.capabilitiesJSON = CanonicalJSON(manifest.capabilities);
  // The counts are copied as text here, so the report has to be fully counted before this function
  // is called.
  rows.countsJSON = CanonicalJSON(report.counts);
  rows.now = std::move(now);
  for (const PathMap& pm : pathMaps) {
    rows.pathMaps.push_back({pm.sourceRoot, pm.orvaneRoot, pm.caseSensitive});
  }
  return rows;
}

// The staging rows of one item and its match, over the row of the item
// before (its strings' room is reused).
void dryRunItemRow(const Item& item, const Match& m, graph::ImportItemRow& row) {
  // The row still holds the item before, so each field must be set or cleared. A field left out
  // would be staged with the previous item's value.
  row.sourceKey = item.key;
  row.parentKey = item.parentKey;
  row.itemType = item.type;
  // The parts are left out of this JSON; below, each one is staged with a hash of its path and the
  // file's name in place of the full path.
  row.normalizedJSON = CanonicalJSONWithoutParts(item);
  row.externalIdsJSON = CanonicalJSON(item.externalIds);
  // An item without user state must not inherit the last one's, so the reset comes before the
  // test.
  row.userStateJSON.reset();
  if (item.userState) row.userStateJSON = CanonicalJSON(*item.userState);
  row.payloadHash = item.payloadHash;
  row.parts.clear();
  for (size_t p = 0; p < item.parts.size(); ++p) {
    const Part& part = item.parts[p];
    row.parts.push_back({static_cast<int64_t>(p), HashBytes(part.path), PathBasename(part.path),
                         part.size, part.durationSec, part.contentHash});
  }
  row.fileId = m.orvaneFileId;
  row.entityId = m.orvaneEntityId;
  row.rule = m.rule;
  row.score = RuleScore(m.rule);
  row.evidenceCode = m.evidenceCode;
  row.status = m.status;
  row.targetHash = m.targetHash;
  // Empty for matches made without files; such an item has its target in entityId and targetHash
  // alone.
  row.partMatches.clear();
  for (const PartTarget& t : m.partTargets) {
    row.partMatches.push_back({t.ordinal, t.fileId, t.entityId, t.targetHash});
  }
}

}  // namespace

// --- serialisation ---

void WriteJSON(base::JsonWriter& w, const Match& m) {
  w.BeginObject();
  w.Member("sourceKey", m.sourceKey);
  w.Member("itemType", m.itemType);
  w.Member("title", m.title);
  w.Member("status", m.status);
  w.Member("rule", m.rule);
  // Left out for items without a target. The target hash and the part targets are not printed;
  // they go only to the staging rows.
  w.MemberOmitEmpty("orvaneFileId", m.orvaneFileId);
  w.MemberOmitEmpty("orvaneEntityId", m.orvaneEntityId);
  w.Member("evidenceCode", m.evidenceCode);
  w.MemberOmitEmpty("changes", m.changes);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const CollectionPreview& c) {
  w.BeginObject();
  w.Member("sourceKey", c.sourceKey);
  w.Member("name", c.name);
  w.Member("status", c.status);
  w.Member("unresolved", c.unresolved);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const Report& r) {
  w.BeginObject();
  w.Member("runId", r.runId);
  w.Member("sourceType", r.sourceType);
  w.Member("instanceId", r.instanceId);
  w.Member("snapshotHash", r.snapshotHash);
  w.Member("graphRevision", r.graphRevision);
  w.Member("counts", r.counts);
  w.Member("matches", r.matches);
  // Matches are written even when there are none, while an empty list of collections is left out.
  w.MemberOmitEmpty("collections", r.collections);
  w.EndObject();
}

// --- target hashes ---

double RuleScore(std::string_view rule) {
  // The file rule ranks highest, then identifiers, then structure. Ambiguous and unmatched fall
  // through to 0.
  if (rule == kDryRunRuleFile) return 1.0;
  if (rule == kDryRunRuleExternalId) return 0.98;
  if (rule == kDryRunRuleStructure) return 0.95;
  return 0;
}

// The empty answer matters: DryRun leaves an item of an unlisted type unmatched without looking
// for evidence.
std::string_view EntityTypeFor(std::string_view itemType) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"movie", "movies.movie"},  {"show", "tv.show"},      {"season", "tv.season"},
      {"episode", "tv.episode"},  {"album", "music.album"}, {"track", "music.track"},
      {"artist", "music.artist"},
  };
  for (const auto& [item, entity] : kTypes) {
    if (item == itemType) return entity;
  }
  return "";
}

// Gives the attributes in the form that is hashed. Text that is not a JSON object is returned
// unchanged, so it still counts in the hash.
std::string TargetAttributes(std::string_view attrs) {
  auto v = base::ParseJson(attrs);
  if (!v || !v->is_object()) return std::string(attrs);
  base::JsonObject& obj = v->as_object();
  // A change in these three alone does not change the target hash: {"title":"A","playCount":3} and
  // {"title":"A","playCount":4} hash alike.
  for (std::string_view key : {"playCount", "trackCount", "durationSec"}) obj.erase(key);
  return CanonicalJSON(*v);
}

// Gives the shortest text that reads back as the same number, independent of locale: 5400 gives
// "5400", 0.5 gives "0.5" and 1000000 gives "1e+06". The text goes into the target hash, so a
// change of format would change the hash of an unchanged file.
std::string FormatTargetDuration(double seconds) {
  if (seconds == 0 || !std::isfinite(seconds)) return "0";
  char buf[64];
  const double mag = std::fabs(seconds);
  const auto format =
      (mag < 1e-4 || mag >= 1e6) ? std::chars_format::scientific : std::chars_format::fixed;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, format);
  return ec == std::errc() ? std::string(buf, end) : "0";
}

// Covers the file, its measurements and its entity, so a change to any of them after the preview
// can be noticed by comparing hashes. The order of the parts is part of the result.
std::string FileTargetHash(const MigrationFileCandidate& f) {
  const std::string size = std::to_string(f.size);
  const std::string duration = FormatTargetDuration(f.durationSec);
  const std::string attrs = TargetAttributes(f.attrs);
  return TargetHash({f.fileId, f.path, size, duration, f.contentHash, f.entityId, f.entityType,
                     f.canonicalName, attrs});
}

// Used for matches by identifier, structure and children, where no file was chosen. It covers
// neither files nor duration.
std::string EntityTargetHash(std::string_view id, std::string_view type,
                             std::string_view canonicalName, std::string_view attrs) {
  const std::string text = TargetAttributes(attrs);
  return TargetHash({id, type, canonicalName, text});
}

// --- the dry run ---

base::Result<Report> DryRun(const base::Context& ctx, graph::Store& store,
                            const std::vector<PathMap>& pathMaps, const Manifest& manifest,
                            const DryRunOptions& opts) {
  const auto started = std::chrono::steady_clock::now();
  // A manifest that does not validate is refused before the catalogue is read.
  if (base::Error err = Validate(manifest)) return err;
  // Read ahead of all candidates and compared again in the staging transaction. Read any later, a
  // change made between the first lookup and this line would go unnoticed.
  auto revision = store.MigrationGraphRevision(ctx);
  if (!revision) return revision.error();
  graph::MigrationStaging& staging = store.migrationStaging();
  const std::vector<Item>& items = manifest.items;

  // Candidate paths of every part, and the keys to look up.
  std::vector<std::vector<std::vector<CandidatePath>>> candidates(items.size());
  // Sets, because many parts can ask for the same path and the catalogue should be asked once.
  std::set<std::string> exactPaths, foldedPaths;
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    // These items keep an empty candidate list, which is not used: the matching loop below skips
    // them by the same test.
    if (dryRunContainer(item.type) || EntityTypeFor(item.type).empty()) continue;
    for (const Part& part : item.parts) {
      candidates[i].push_back(CandidatePaths(part.path, pathMaps));
      for (const CandidatePath& cp : candidates[i].back()) {
        (cp.caseInsensitive ? foldedPaths : exactPaths).insert(cp.path);
      }
    }
  }
  // All files are fetched before matching starts, so matching files runs no query per item.
  auto files = dryRunLoadFiles(ctx, staging, exactPaths, foldedPaths);
  if (!files) return files.error();
  exactPaths.clear();
  foldedPaths.clear();

  Report report;
  report.runId = RunID(manifest);
  report.sourceType = manifest.source.type;
  report.instanceId = manifest.source.instanceId;
  report.snapshotHash = manifest.snapshotHash;
  report.graphRevision = *revision;
  report.matches.reserve(items.size());

  // File evidence; the rest wait for identifiers.
  std::vector<size_t> open;
  // Adds one match for each item in order, decided or not, so report.matches[i] belongs to
  // items[i] from here to the staging.
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    Match m = dryRunStartMatch(item);
    const std::string_view type = EntityTypeFor(item.type);
    // Containers wait for their children, and unknown types end here as unmatched.
    bool decided = dryRunContainer(item.type) || type.empty();
    if (!decided && !item.parts.empty()) {
      bool usable = false;
      decided = dryRunMatchFiles(item, type, candidates[i], *files, m, usable);
    }
    if (!decided) open.push_back(i);
    report.matches.push_back(std::move(m));
  }
  // The matches hold their own copies of ids and hashes, so the file rows can be released before
  // more is loaded.
  files = DryRunFiles{};  // not needed any longer
  candidates.clear();

  DryRunEntities entities(staging, ctx);

  // Identifier evidence.
  {
    // The query takes providers and values as two lists, which loses the pairing. The rows are
    // therefore keyed by provider and value together, and an item finds only the pairs it has
    // itself.
    std::set<std::string> providers, values;
    for (size_t i : open) {
      for (const auto& [scheme, value] : items[i].externalIds) {
        providers.insert(base::ToLowerSimple(base::TrimSpace(scheme)));
        values.insert(std::string(base::TrimSpace(value)));
      }
    }
    std::unordered_map<std::string, std::set<std::string>> byKey;
    if (!values.empty()) {
      const std::vector<std::string> providerList(providers.begin(), providers.end());
      const std::vector<std::string> valueList(values.begin(), values.end());
      auto rows = staging.IdentifiersWithValues(ctx, providerList, valueList);
      if (!rows) return rows.error();
      std::vector<std::string> ids;
      for (const auto& r : *rows) {
        byKey[dryRunIdentifierKey(r.provider, r.value)].insert(r.entityId);
        ids.push_back(r.entityId);
      }
      // Has to come before the loop below, which can judge only entities that were fetched.
      if (base::Error err = entities.ensure(ids)) return err;
    }
    std::vector<size_t> stillOpen;
    for (size_t i : open) {
      const Item& item = items[i];
      const std::string_view type = EntityTypeFor(item.type);
      // A set, so identifiers that agree count once: imdb and tmdb both leading to m1 make a
      // match, while m1 and m2 make a conflict.
      std::set<std::string> selected;
      for (const auto& [scheme, value] : item.externalIds) {
        auto it = byKey.find(dryRunIdentifierKey(scheme, value));
        if (it == byKey.end()) continue;
        for (const std::string& id : it->second) {
          if (entities.counts(id, type)) selected.insert(id);
        }
      }
      Match& m = report.matches[i];
      if (selected.size() == 1) {
        const MigrationEntityCandidate* e = entities.find(*selected.begin());
        dryRunSetAutomatic(m, kDryRunRuleExternalId, e->id,
                           EntityTargetHash(e->id, e->type, e->canonicalName, e->attrs));
      } else if (selected.size() > 1) {
        // The item is not passed on to structure evidence, as names should not overrule
        // identifiers that contradict each other.
        dryRunSetAmbiguous(m, "external_id_conflict");
      } else {
        stillOpen.push_back(i);
      }
    }
    open = std::move(stillOpen);
  }

  // Structural evidence: the entities of a type walked once, keeping those
  // whose folded names some item asks for.
  {
    // By entity type, then by structure key, the ids of the entities that carry those names.
    std::map<std::string, std::unordered_map<std::string, std::vector<std::string>>> wanted;
    for (size_t i : open) {
      const std::string key = dryRunStructureKey(items[i]);
      // The lookup itself creates the empty list, which marks the key as asked for.
      if (!key.empty()) wanted[std::string(EntityTypeFor(items[i].type))][key];
    }
    std::vector<std::string> ids;
    for (auto& wantedOfType : wanted) {
      const std::string& type = wantedOfType.first;
      auto& keys = wantedOfType.second;
      // Reads all rows of a type but remembers only the ids that fit. Their details are fetched in
      // one call after the walks.
      base::Error err = staging.ForEachStructure(
          ctx, type, [&](const graph::MigrationStructureRow& row) -> base::Error {
            auto it = keys.find(dryRunStructureRowKey(type, row));
            if (it != keys.end()) {
              it->second.push_back(row.entityId);
              ids.push_back(row.entityId);
            }
            return base::Error();
          });
      if (err) return err;
    }
    if (base::Error err = entities.ensure(ids)) return err;
    for (size_t i : open) {
      const Item& item = items[i];
      const std::string key = dryRunStructureKey(item);
      if (key.empty()) continue;
      const std::string type(EntityTypeFor(item.type));
      std::vector<const MigrationEntityCandidate*> found;
      // The lists exist already, because the loop above made them for the same items.
      for (const std::string& id : wanted[type][key]) {
        if (!entities.counts(id, type)) continue;
        const MigrationEntityCandidate* e = entities.find(id);
        auto attrs = dryRunParseAttrs(e->attrs);
        // The key compared names only. Two tracks of one name on one album share a key, and the
        // track number decides between them here.
        if (attrs && dryRunStructureEqual(item, *attrs, e->durationSec)) found.push_back(e);
      }
      Match& m = report.matches[i];
      if (found.size() == 1) {
        const MigrationEntityCandidate* e = found.front();
        dryRunSetAutomatic(m, kDryRunRuleStructure, e->id,
                           EntityTargetHash(e->id, e->type, e->canonicalName, e->attrs));
      } else if (found.size() > 1) {
        // With no entity found the match is left alone and keeps the evidence code that the file
        // step gave it.
        dryRunSetAmbiguous(m, "structure_conflict");
      }
    }
  }

  // Container consensus, in two passes: a show follows the seasons that
  // the first pass decided.
  {
    // From a parent's key to the positions of its children in the manifest.
    std::unordered_map<std::string, std::vector<size_t>> children;
    for (size_t i = 0; i < items.size(); ++i) {
      if (!items[i].parentKey.empty()) children[items[i].parentKey].push_back(i);
    }
    // (entity, kind) -> parents, for the entities asked so far.
    std::map<std::pair<std::string, std::string>, std::set<std::string>> parents;
    // Kept over both passes, so the second asks only for entities matched during the first.
    std::unordered_set<std::string> parentsAsked;
    // Matched episodes decide their season in the first pass, and matched seasons decide their
    // show in the second. A show listed after its season still has to wait, because the season's
    // parents are not fetched until the second pass begins.
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<std::string> ask;
      for (size_t i = 0; i < items.size(); ++i) {
        if (!dryRunContainer(items[i].type) || report.matches[i].status == kDryRunAutomatic)
          continue;
        auto it = children.find(items[i].key);
        if (it == children.end()) continue;
        for (size_t c : it->second) {
          const Match& cm = report.matches[c];
          // Episodes of different items may share an entity, so the insert also keeps each id from
          // being asked twice.
          if (cm.status == kDryRunAutomatic && parentsAsked.insert(cm.orvaneEntityId).second) {
            ask.push_back(cm.orvaneEntityId);
          }
        }
      }
      if (!ask.empty()) {
        auto rows = staging.Parents(ctx, ask);
        if (!rows) return rows.error();
        std::vector<std::string> ids;
        for (const auto& r : *rows) {
          parents[{r.entityId, r.kind}].insert(r.parentId);
          ids.push_back(r.parentId);
        }
        if (base::Error err = entities.ensure(ids)) return err;
      }
      for (size_t i = 0; i < items.size(); ++i) {
        const Item& item = items[i];
        if (!dryRunContainer(item.type) || report.matches[i].status == kDryRunAutomatic) continue;
        auto it = children.find(item.key);
        if (it == children.end()) continue;
        const std::string kind(dryRunParentKind(item.type));
        std::set<std::string> named;
        // Agreement has to be complete. One child that is unmatched, or that has no parent or
        // several of this kind, leaves the container undecided.
        bool all = true;
        for (size_t c : it->second) {
          const Match& cm = report.matches[c];
          if (cm.status != kDryRunAutomatic) {
            all = false;
            break;
          }
          auto p = parents.find({cm.orvaneEntityId, kind});
          if (p == parents.end() || p->second.size() != 1) {
            all = false;
            break;
          }
          named.insert(*p->second.begin());
        }
        // Ten episodes that all name season s1 give a set of one and decide it. If one of them
        // names s2, the set has two and the container stays as it was.
        if (!all || named.size() != 1) continue;
        const MigrationEntityCandidate* e = entities.find(*named.begin());
        // A parent link can name an entity that the fetch did not return; there is nothing to hash
        // then, so the container is left undecided.
        if (e == nullptr) continue;
        Match& m = report.matches[i];
        m.orvaneFileId.clear();
        m.partTargets.clear();
        dryRunSetAutomatic(m, kDryRunRuleStructure, e->id,
                           EntityTargetHash(e->id, e->type, e->canonicalName, e->attrs));
      }
    }
  }

  // Changes, collections, counts.
  std::unordered_map<std::string_view, size_t> position;
  for (size_t i = 0; i < items.size(); ++i) {
    // The keys are views into the manifest's items, which outlive this map. If a key were
    // repeated, the first item would keep it.
    position.emplace(items[i].key, i);
    Match& m = report.matches[i];
    // Only a match with a chosen target has anything to change.
    if (m.status == kDryRunAutomatic) m.changes = dryRunChanges(items[i]);
    ++report.counts[m.status];
    ++report.counts[m.rule];
  }
  for (const Collection& c : manifest.collections) {
    CollectionPreview preview{.sourceKey = c.key, .name = c.name};
    std::unordered_set<std::string> seen;
    for (const std::string& key : c.itemKeys) {
      auto it = position.find(key);
      if (it == position.end()) {
        ++preview.unresolved;
        continue;
      }
      const Match& m = report.matches[it->second];
      // Members are counted by entity, not by key. If two keys lead to the same entity, the second
      // counts as unresolved, and so does a member that has no automatic match.
      if (m.status != kDryRunAutomatic || !seen.insert(m.orvaneEntityId).second)
        ++preview.unresolved;
    }
    // One unresolved member is enough to block the whole collection; an empty collection is ready.
    preview.status = preview.unresolved > 0 ? "blocked" : "ready";
    // Adds to collection_ready or collection_blocked. This has to happen before the run's rows are
    // made, which store the counts as text.
    ++report.counts["collection_" + preview.status];
    report.collections.push_back(std::move(preview));
  }

  // Staging, in one exclusive write transaction.
  const graph::ImportRunRows rows =
      dryRunRunRows(manifest, report, pathMaps, base::FormatNineTime(ClockNow(opts.clock)));
  // The items' rows are made as they are written, one at a time.
  int64_t stagedRows = 2 + static_cast<int64_t>(rows.pathMaps.size());  // the source, the run
  size_t next = 0;
  // Called for one item after another until it answers false. Making the rows on demand keeps only
  // one item's JSON in memory at a time.
  auto itemRows = [&](graph::ImportItemRow& row) {
    if (next == items.size()) return false;
    dryRunItemRow(items[next], report.matches[next], row);
    ++next;
    // Two rows for the item and its match, and one for each part and each part match. A film of
    // two matched parts counts 2 + 2 + 2 = 6.
    stagedRows += 2 + static_cast<int64_t>(row.parts.size() + row.partMatches.size());
    return true;
  };
  const auto staging0 = std::chrono::steady_clock::now();
  base::Error err = store.RunExclusiveWriteTx(ctx, [&](base::sqlite::Tx& tx) -> base::Error {
    // Inside the exclusive transaction no other writer can come between this check and the writes.
    // Checked outside, the matches could be staged against a catalogue that had already moved on.
    auto now = staging.RevisionTx(ctx, tx);
    if (!now) return now.error();
    if (*now != *revision) return kErrGraphChangedDuringDryRun;
    auto state = staging.RunStateTx(ctx, tx, report.runId);
    if (!state) return state.error();
    // Only an applied run is refused. The same manifest gives the same run id, so a run that is
    // merely previewed goes on to be staged again.
    if (*state && **state == "applied") {
      return base::wrapf(kErrSnapshotAlreadyApplied,
                         "migration: snapshot already applied as run {}", report.runId);
    }
    return staging.StageRunTx(ctx, tx, rows, itemRows);
  });
  if (err) return err;
  // Filled in for a successful dry run only; after an error the caller's values stay untouched.
  // The read time covers everything up to the transaction, matching included.
  if (opts.stats != nullptr) {
    using Seconds = std::chrono::duration<double>;
    opts.stats->readSeconds = Seconds(staging0 - started).count();
    opts.stats->stageSeconds = Seconds(std::chrono::steady_clock::now() - staging0).count();
    opts.stats->stagedRows = stagedRows;
  }
  return report;
}

}  // namespace orvane::migration
