// Artist collaboration edges from shared credits
// (graph/music/collaborations.h): the role vocabulary, the selection and
// digest, the snapshot plan and the bounded write tasks of the difference.
#include "graph/music/collaborations.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "graph/catalog/claims.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"
#include "musicmeta/musicmeta.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {
namespace collab_detail {

// Passed both to planMusicRepair and to markMusicRepairClean, so the two calls refer to the same
// skip marker.
constexpr std::string_view kRepairName = "collaborations";
constexpr std::size_t kMaxPerPrimary = 12;
constexpr std::size_t kMaxPerContributor = 80;
// Shared works beyond this number no longer raise the confidence, which therefore ends at 0.68 +
// 0.02 * 12 = 0.92.
constexpr int64_t kScoreCap = 12;
// Edges per task: an assertion is a few statements, so a task of this many
// holds the writer lock for a few milliseconds on a large catalogue.
constexpr std::size_t kAssertsPerTask = 150;
constexpr std::size_t kClearsPerTask = 200;

// Compared as whole words, not as substrings: "guitar" is found, but "bass guitar" is not and gets
// no role from this list.
constexpr std::array<std::string_view, 20> kInstrumentWords = {
    "bass",     "harp",      "flute",     "piano",      "viola",       "cello",       "drums",
    "guitar",   "violin",    "trumpet",   "violins",    "guitars",     "strings",     "keyboard",
    "trombone", "keyboards", "saxophone", "percussion", "synthesizer", "synthesizers"};

// The shared credits: a work's album or track artist (the primary) and an
// artist credited on the work as composer or otherwise; then two artists of
// one work, both ways. One row per pair, credit type and role, with the
// number of distinct works. Each hop starts from the edge in hand (CROSS
// JOIN): left to itself the planner pairs every credit with every artist
// and seeks the credited edge for each pair.
constexpr std::string_view kCandidatesSQL =
    "SELECT p,k,t,r,COUNT(DISTINCT w) FROM ("
    "SELECT b.to_entity_id AS p,c.from_entity_id AS k,c.rel_type AS t,COALESCE(c.role,'') AS r,"
    "b.from_entity_id AS w FROM relationships b "
    "CROSS JOIN relationships c ON c.to_entity_id=b.from_entity_id AND "
    "c.rel_type IN ('music.composed','music.credit') AND c.from_entity_id<>b.to_entity_id "
    "CROSS JOIN entities pa ON pa.id=b.to_entity_id AND pa.type='music.artist' "
    "CROSS JOIN entities ca ON ca.id=c.from_entity_id AND ca.type='music.artist' "
    "WHERE b.rel_type='music.by' AND b.role IN ('album_artist','track_artist') "
    "UNION ALL "
    "SELECT b1.to_entity_id,b2.to_entity_id,'music.by','featured artist',b1.from_entity_id "
    "FROM relationships b1 "
    "JOIN relationships b2 ON b2.from_entity_id=b1.from_entity_id AND b2.rel_type='music.by' AND "
    "b2.role IN ('album_artist','track_artist') AND b2.to_entity_id<>b1.to_entity_id "
    "JOIN entities a1 ON a1.id=b1.to_entity_id AND a1.type='music.artist' "
    "JOIN entities a2 ON a2.id=b2.to_entity_id AND a2.type='music.artist' "
    "WHERE b1.rel_type='music.by' AND b1.role IN ('album_artist','track_artist')"
    ") GROUP BY p,k,t,r ORDER BY p,k,t,r";

// json_valid is tested first because json_type raises an error on malformed text. Attributes
// without an alias array yield NULL, and the artist is still returned with its name.
constexpr std::string_view kArtistsSQL =
    "SELECT id,canonical_name,CASE WHEN json_valid(attrs) AND "
    "json_type(attrs,'$.aliases')='array' THEN json_extract(attrs,'$.aliases') END "
    "FROM entities WHERE type='music.artist'";

// Every inferred claim, of any type.
constexpr std::string_view kInferredClaimsSQL =
    "SELECT relationship_id,from_entity_id,to_entity_id,rel_type,role,confidence,status "
    "FROM relationship_claims WHERE source='music_credit_inferred' AND "
    "evidence_code='shared_music_credit'";

// Collaboration edges that still carry the inferred source without an
// inferred claim.
constexpr std::string_view kStaleEdgesSQL =
    "SELECT r.id,r.from_entity_id,r.to_entity_id,COALESCE(r.role,'') FROM relationships r "
    "WHERE r.rel_type='music.collaborated_with' AND r.source='music_credit_inferred' AND "
    "NOT EXISTS(SELECT 1 FROM relationship_claims c WHERE c.relationship_id=r.id AND "
    "+c.source='music_credit_inferred' AND c.evidence_code='shared_music_credit')";

constexpr std::string_view kMarkerSQL = "SELECT value FROM meta WHERE key=?1";
constexpr std::string_view kStoreMarkerSQL =
    "INSERT INTO meta(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value";

// The ids travel as one JSON array in a single bound parameter, so the statement text does not
// depend on how many there are.
constexpr std::string_view kLiveArtistsSQL =
    "SELECT id FROM entities WHERE id IN (SELECT value FROM json_each(?1)) AND "
    "type='music.artist'";

// Spliced into both the re-election and the deletion of clearMusicCreditCollaborationClaimsTx. The
// two must use the same list, or an edge could be kept by one statement's rule and removed by the
// other's.
constexpr std::string_view kElectable = "('accepted','active','manual','locked')";

std::string lowerTrimmed(std::string_view s) { return base::ToLowerSimple(base::TrimSpace(s)); }

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The role name of one lower-cased, trimmed part; empty when none.
std::string roleOfPart(std::string_view p) {
  // The first match wins and most tests are substring searches, so the order of these lines
  // decides the role. "featured vocals" stops here and never reaches the vocal test.
  if (contains(p, "feature")) return "Featured artist";
  if (contains(p, "compos") || p == "music by") return "Composer";
  if (contains(p, "written") || contains(p, "lyric") || contains(p, "words by")) {
    return "Songwriter";
  }
  if (contains(p, "produc")) return "Producer";
  // Must stay ahead of the "mix" test, since "remixer" also contains "mix" and would otherwise
  // become "Mixing".
  if (contains(p, "remix")) return "Remixer";
  if (contains(p, "vocal") || p == "voice") return "Vocals";
  // Needs the whole part to be an instrument word, so "drums" gives "Drums" while "drum
  // programming" passes on and ends as "Programming".
  if (isMusicInstrumentRole(p)) return titleMusicCreditRole(p);
  if (contains(p, "perform") || contains(p, "musician") || p == "choir" || p == "orchestra") {
    return "Performer";
  }
  // Tested before "mix" and "engineer": "mastering engineer" gives "Mastering", and "mixing
  // engineer" gives "Mixing" on the next line rather than "Engineer".
  if (contains(p, "master")) return "Mastering";
  if (contains(p, "mix")) return "Mixing";
  if (contains(p, "engineer") || contains(p, "recorded by")) return "Engineer";
  if (contains(p, "programm")) return "Programming";
  if (contains(p, "arrang")) return "Arranger";
  if (contains(p, "conduct")) return "Conductor";
  return "";
}

// Lower ranks come first in the role text. The names must match the spellings roleOfPart returns;
// a name not listed here, such as "Performer" or "Guitar", falls to rank 3, between vocals and
// studio work.
int roleRank(std::string_view role) {
  if (role == "Composer" || role == "Songwriter") return 0;
  if (role == "Producer" || role == "Arranger" || role == "Conductor") return 1;
  if (role == "Featured artist" || role == "Vocals") return 2;
  if (role == "Mixing" || role == "Remixer" || role == "Engineer" || role == "Mastering" ||
      role == "Programming") {
    return 4;
  }
  return 3;
}

// One shared work gives 0.70, five give 0.78, twelve or more give 0.92. planOn compares this value
// with the stored one by exact equality, so it has to be computed the same way on each run.
double confidenceOf(int64_t score) {
  return 0.68 + 0.02 * static_cast<double>(std::min(score, kScoreCap));
}

// An edge as the claims name it.
using EdgeKey = std::tuple<std::string, std::string, std::string>;  // from, to, role

// An inferred claim as the plan found it.
struct StoredClaim {
  std::string relationshipId;
  // Without a value it never equals a computed confidence, so planOn asserts such a claim again.
  std::optional<double> confidence;
  std::string status;
};

// A relationship to clear, with its endpoints for the browse marks.
struct Clear {
  std::string relationshipId, from, to;
};

// What the plan found.
struct Plan {
  // Counted before the same-artist filter and the per-artist caps, so it can be larger than edges.
  int64_t pairs = 0;
  int64_t edges = 0;
  std::string digest;
  bool current = false;  // the marker and the claim count hold: nothing to write
  // Holds at most one entry per relationship once planOn has finished, sorted by relationship id.
  std::vector<Clear> clears;
  std::vector<MusicCollaborationEdge> asserts;
};

// A missing marker row is not an error here: it reads as an empty string, which cannot equal a
// 64-character digest, so a first run is never taken for current.
base::Result<std::string> readMarker(const base::Context& ctx, sql::Executor& db) {
  std::string value;
  Error err =
      db.QueryRow(ctx, kMarkerSQL, {kMusicCollaborationDigestKey}, [&](const sql::Row& row) {
        value = row.Text(0);
        return Error();
      });
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  return value;
}

// Computes the wanted edges from the credits, then compares them with the stored claims to get the
// clears and the asserts. All reads go through the one executor, so both sides of the comparison
// come from the same snapshot. It appends to plan and expects it to be empty on entry.
Error planOn(const base::Context& ctx, sql::Executor& snap, Plan& plan) {
  auto read = loadMusicCollaborationCandidates(ctx, snap);
  if (!read) return read.error();
  auto artists = loadMusicArtistIdentities(ctx, snap, read->artists);
  if (!artists) return artists.error();
  std::vector<MusicCollaborationEdge> edges =
      selectMusicCollaborationEdges(read->candidates, *artists);
  plan.pairs = static_cast<int64_t>(read->candidates.size());
  plan.edges = static_cast<int64_t>(edges.size());
  plan.digest = musicCollaborationDigest(edges);

  auto marker = readMarker(ctx, snap);
  if (!marker) return marker.error();
  std::map<EdgeKey, StoredClaim> stored;
  int64_t claims = 0;
  Error err = snap.Query(ctx, kInferredClaimsSQL, {}, [&](const sql::Row& row) {
    // Counts claims of other relationship types too, before they are sorted out below. With 100
    // wanted edges all claimed, one additional claim of another type makes the count 101, and the
    // plan is not current.
    ++claims;
    if (row.Text(3) != kMusicCollaborationType) {
      // An inferred claim of another type is never wanted. Clearing it removes the claim only,
      // because the edge statements of the clear are limited to the collaboration type.
      plan.clears.push_back({row.Text(0), row.Text(1), row.Text(2)});
      return Error();
    }
    stored[{row.Text(1), row.Text(2), row.Text(4)}] =
        StoredClaim{row.Text(0), row.OptDouble(5), row.Text(6)};
    return Error();
  });
  if (err) return err;
  // The digest shows that the selection is the one last written, and the count catches claims
  // removed or added since then. Confidence is not part of the digest, so a change in confidence
  // alone does not lead past this test.
  if (*marker == plan.digest && claims == plan.edges) {
    plan.current = true;
    // Claims of other types may already have been collected above; a current plan must carry no
    // work.
    plan.clears.clear();
    return Error();
  }

  std::set<EdgeKey> wanted;
  for (const MusicCollaborationEdge& e : edges) {
    EdgeKey key{e.from, e.to, e.role};
    auto it = stored.find(key);
    // An edge is asserted when it has no claim, when its confidence differs, or when its claim has
    // a status other than "accepted". Edges that match on all three cost no write.
    if (it == stored.end() || it->second.confidence != std::optional<double>(e.confidence) ||
        it->second.status != "accepted") {
      plan.asserts.push_back(e);
    }
    wanted.insert(std::move(key));
  }
  // The role is part of the key, so a pair whose role text goes from "Composer" to "Composer,
  // Producer" has its old edge cleared here and the new one asserted above.
  for (const auto& [key, claim] : stored) {
    if (!wanted.count(key)) {
      plan.clears.push_back({claim.relationshipId, std::get<0>(key), std::get<1>(key)});
    }
  }
  err = snap.Query(ctx, kStaleEdgesSQL, {}, [&](const sql::Row& row) {
    // A stale edge that is still wanted is left alone, since asserting it gives it a claim again;
    // clearing it would only delete and recreate it.
    if (!wanted.count({row.Text(1), row.Text(2), row.Text(3)})) {
      plan.clears.push_back({row.Text(0), row.Text(1), row.Text(2)});
    }
    return Error();
  });
  if (err) return err;
  // std::unique drops only neighbouring repeats, so the sort has to come first. A relationship may
  // carry several inferred claims and then has been pushed more than once.
  std::sort(plan.clears.begin(), plan.clears.end(),
            [](const Clear& a, const Clear& b) { return a.relationshipId < b.relationshipId; });
  plan.clears.erase(std::unique(plan.clears.begin(), plan.clears.end(),
                                [](const Clear& a, const Clear& b) {
                                  return a.relationshipId == b.relationshipId;
                                }),
                    plan.clears.end());
  return Error();
}

// Takes the caller's transaction so that the marker commits together with the last writes it
// vouches for, or not at all.
Error storeMarkerTx(const base::Context& ctx, sql::Tx& tx, const std::string& digest) {
  return execError(tx.Exec(ctx, kStoreMarkerSQL, {kMusicCollaborationDigestKey, digest}));
}

// The "music.artist" entities among ids that exist now.
base::Result<std::set<std::string>> liveArtistsTx(const base::Context& ctx, sql::Tx& tx,
                                                  const std::vector<std::string>& ids) {
  std::set<std::string> live;
  Error err = tx.Query(ctx, kLiveArtistsSQL, {jsonTextList(ids)}, [&](const sql::Row& row) {
    live.insert(row.Text(0));
    return Error();
  });
  if (err) return err;
  return live;
}

// Asserts edges [begin, end) of the plan whose artists both exist.
Error assertSliceTx(const base::Context& ctx, sql::Tx& tx,
                    std::span<const MusicCollaborationEdge> slice,
                    std::vector<std::string>& marks) {
  std::vector<std::string> ids;
  ids.reserve(slice.size() * 2);
  for (const MusicCollaborationEdge& e : slice) {
    ids.push_back(e.from);
    ids.push_back(e.to);
  }
  auto live = liveArtistsTx(ctx, tx, ids);
  if (!live) return live.error();
  for (const MusicCollaborationEdge& e : slice) {
    // An artist can disappear between the plan's snapshot and this task, so existence is checked
    // again inside the write transaction; the edge is then passed over without an error.
    if (!live->count(e.from) || !live->count(e.to)) continue;
    core::RelationshipClaim claim;
    claim.fromEntityId = e.from;
    claim.toEntityId = e.to;
    claim.relationshipType = std::string(kMusicCollaborationType);
    claim.role = e.role;
    // The source and the evidence code are also written out literally in the SQL texts of this
    // file. They must change together, or the plan would no longer find the claims asserted here.
    claim.source = std::string(kMusicCollaborationSource);
    claim.evidenceCode = std::string(kMusicCollaborationEvidence);
    // planOn treats any other status as a reason to assert the edge again.
    claim.status = "accepted";
    claim.confidence = e.confidence;
    auto asserted = assertRelationshipTx(ctx, tx, std::move(claim));
    if (!asserted) return asserted.error();
    marks.push_back(e.from);
    marks.push_back(e.to);
  }
  return Error();
}

}  // namespace collab_detail
}  // namespace

std::string musicCollaborationPairKey(std::string_view from, std::string_view to) {
  std::string key(from);
  // The separator keeps pairs apart that would otherwise join to the same text, such as "ab" with
  // "c" and "a" with "bc".
  key.push_back('\0');
  key += to;
  return key;
}

bool isMusicInstrumentRole(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  return std::find(collab_detail::kInstrumentWords.begin(), collab_detail::kInstrumentWords.end(),
                   t) != collab_detail::kInstrumentWords.end();
}

std::string titleMusicCreditRole(std::string_view text) {
  std::string out(base::TrimSpace(text));
  // Only a to z are changed, so the first byte of a multi-byte UTF-8 character is left as it is.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::vector<std::string> musicCollaborationRoles(std::string_view creditType,
                                                 std::string_view creditRole) {
  if (creditType == "music.composed") return {"Composer"};
  if (creditType == "music.by") return {"Featured artist"};
  const std::string text = collab_detail::lowerTrimmed(creditRole);
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  // The bound includes text.size() so that a start just past a trailing separator is still in
  // range and gives an empty part. For "producer, guitar [electric]", 27 bytes long, the parts
  // start at 0 and 9; the next start is 28 and ends the loop with "Producer" and "Guitar".
  while (start <= text.size()) {
    std::size_t stop = text.find_first_of(",;/", start);
    if (stop == std::string::npos) stop = text.size();
    std::string_view part = std::string_view(text).substr(start, stop - start);
    // Runs after the split, so a separator inside brackets still divides: "guitar [lead, rhythm]"
    // gives "guitar", and then "rhythm]", which matches no role. Without a bracket the whole part
    // is kept.
    part = part.substr(0, part.find('['));
    part = base::TrimSpace(part);
    if (!part.empty()) {
      std::string role = collab_detail::roleOfPart(part);
      // Repeats are dropped because the loader adds the row's count once per returned role;
      // "mixer/mixing engineer" must count for "Mixing" only once.
      if (!role.empty() && std::find(out.begin(), out.end(), role) == out.end()) {
        out.push_back(std::move(role));
      }
    }
    start = stop + 1;
  }
  return out;
}

std::string bestMusicCollaborationRole(const std::map<std::string, int64_t>& roleScores) {
  std::vector<std::pair<std::string, int64_t>> ranked(roleScores.begin(), roleScores.end());
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    const int ra = collab_detail::roleRank(a.first);
    const int rb = collab_detail::roleRank(b.first);
    // Rank outweighs score: with Guitar 9, Producer 2 and Composer 1 the result is "Composer,
    // Producer". Score and name only decide within one rank.
    if (ra != rb) return ra < rb;
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  std::string out;
  for (std::size_t i = 0; i < ranked.size() && i < 2; ++i) {
    if (i > 0) out += ", ";
    out += ranked[i].first;
  }
  return out;
}

std::vector<MusicCollaborationEdge> selectMusicCollaborationEdges(
    const MusicCollaborationCandidates& candidates, const MusicCollaborationArtists& artists) {
  // Static, so that artistOf can return a reference for an unknown id that stays valid after the
  // lambda returns.
  static const MusicCollaborationArtist kNone{};
  const auto artistOf = [&](const std::string& id) -> const MusicCollaborationArtist& {
    auto it = artists.find(id);
    return it == artists.end() ? kNone : it->second;
  };
  const auto sameArtist = [](const MusicCollaborationArtist& a, const MusicCollaborationArtist& b) {
    // Artists without keys are never taken for the same one, so a missing identity does not drop a
    // pair.
    if (a.keys.empty() || b.keys.empty()) return false;
    for (const std::string& k : a.keys) {
      if (b.keys.count(k)) return true;
    }
    return false;
  };

  std::vector<const MusicCollaborationCandidate*> kept;
  kept.reserve(candidates.size());
  for (const auto& [key, c] : candidates) {
    // Keeps pointers into the caller's map, which is not modified while they are in use.
    if (!sameArtist(artistOf(c.from), artistOf(c.to))) kept.push_back(&c);
  }
  // The order decides which pairs get the limited places below, so the highest scores are served
  // first. Names and then ids break ties, which makes the choice repeatable for equal input.
  std::sort(kept.begin(), kept.end(),
            [&](const MusicCollaborationCandidate* a, const MusicCollaborationCandidate* b) {
              if (a->score != b->score) return a->score > b->score;
              const std::string& af = artistOf(a->from).name;
              const std::string& bf = artistOf(b->from).name;
              if (af != bf) return af < bf;
              const std::string& at = artistOf(a->to).name;
              const std::string& bt = artistOf(b->to).name;
              if (at != bt) return at < bt;
              if (a->to != b->to) return a->to < b->to;
              return a->from < b->from;  // any order would do; this one is stable
            });

  // The keys are views of the ids inside candidates, which outlives both maps.
  std::map<std::string_view, std::size_t> perPrimary, perContributor;
  std::vector<MusicCollaborationEdge> edges;
  for (const MusicCollaborationCandidate* c : kept) {
    // A first lookup creates a counter of zero. References into a std::map stay valid when later
    // keys are inserted.
    std::size_t& primary = perPrimary[c->from];
    std::size_t& contributor = perContributor[c->to];
    // Both caps are tested before either counter moves, so a pair refused because its contributor
    // already has 80 edges does not use up one of its primary's 12 places.
    if (primary >= collab_detail::kMaxPerPrimary ||
        contributor >= collab_detail::kMaxPerContributor) {
      continue;
    }
    std::string role = bestMusicCollaborationRole(c->roleScores);
    // Also placed before the counters: a candidate without role scores takes no place. The loader
    // here never produces one, but the function accepts any candidates.
    if (role.empty()) continue;
    ++primary;
    ++contributor;
    edges.push_back({c->from, c->to, std::move(role), collab_detail::confidenceOf(c->score)});
  }
  // Brings the edges into an order free of scores and names. The digest depends on order, so
  // without this a renamed artist could change it although the edges are the same.
  std::sort(edges.begin(), edges.end(),
            [](const MusicCollaborationEdge& a, const MusicCollaborationEdge& b) {
              return std::tie(a.from, a.to, a.role) < std::tie(b.from, b.to, b.role);
            });
  return edges;
}

std::string musicCollaborationDigest(const std::vector<MusicCollaborationEdge>& edges) {
  base::Sha256Hasher h;
  for (const MusicCollaborationEdge& e : edges) {
    std::string line = e.from;
    // The NUL bytes and the line feed mark where fields and edges end, so text moved from one
    // field to its neighbour gives another digest.
    line.push_back('\0');
    line += e.to;
    line.push_back('\0');
    line += e.role;
    line.push_back('\n');
    h.Update(line);
  }
  return base::HexLower(h.Finish());
}

base::Result<MusicCollaborationCandidateRead> loadMusicCollaborationCandidates(
    const base::Context& ctx, sql::Executor& db) {
  MusicCollaborationCandidateRead out;
  Error err = db.Query(ctx, collab_detail::kCandidatesSQL, {}, [&](const sql::Row& row) {
    const int64_t shared = row.Int(4);
    if (shared <= 0) return Error();
    const std::vector<std::string> roles =
        musicCollaborationRoles(row.TextView(2), row.TextView(3));
    // Returning before the map is touched keeps a pair known only through unrecognised roles out
    // of the candidates, and its artists out of the identity read.
    if (roles.empty()) return Error();
    std::string from = row.Text(0), to = row.Text(1);
    MusicCollaborationCandidate& c = out.candidates[musicCollaborationPairKey(from, to)];
    // An empty from marks an entry that operator[] has just created; later rows of the same pair
    // only add to it.
    if (c.from.empty()) {
      c.from = from;
      c.to = to;
    }
    // Works are distinct within a row, not across rows. A composer credit on 3 works plus a
    // "producer, mixer" credit on 2 gives a score of 5, with Composer 3, Producer 2 and Mixing 2,
    // even if the works overlap.
    c.score += shared;
    for (const std::string& role : roles) c.roleScores[role] += shared;
    out.artists.insert(std::move(from));
    out.artists.insert(std::move(to));
    return Error();
  });
  if (err) return err;
  return out;
}

base::Result<MusicCollaborationArtists> loadMusicArtistIdentities(
    const base::Context& ctx, sql::Executor& db, const std::set<std::string>& ids) {
  MusicCollaborationArtists out;
  if (ids.empty()) return out;
  Error err = db.Query(ctx, collab_detail::kArtistsSQL, {}, [&](const sql::Row& row) {
    std::string id = row.Text(0);
    // The query returns all artists and the filter is applied here, so ids without an artist
    // entity simply have no entry in the result.
    if (!ids.count(id)) return Error();
    MusicCollaborationArtist a;
    a.name = row.Text(1);
    // Empty keys are left out because two artists whose names both reduce to nothing would
    // otherwise count as the same one.
    if (std::string key = musicmeta::IdentityKey(a.name); !key.empty()) a.keys.insert(key);
    if (std::optional<std::string> aliases = row.OptText(2)) {
      auto parsed = base::ParseJson(*aliases);
      if (parsed && parsed->is_array()) {
        const base::JsonArray& list = parsed->as_array();
        // The list is taken whole or not at all: a single number or null among the aliases
        // discards all of them, while the key from the name stays.
        const bool texts = std::all_of(list.begin(), list.end(),
                                       [](const base::JsonValue& v) { return v.is_string(); });
        if (texts) {
          for (const base::JsonValue& v : list) {
            const auto& s = v.as_string();
            std::string key = musicmeta::IdentityKey(std::string_view(s.data(), s.size()));
            if (!key.empty()) a.keys.insert(std::move(key));
          }
        }
      }
    }
    out.emplace(std::move(id), std::move(a));
    return Error();
  });
  if (err) return err;
  return out;
}

// The three statements depend on their order: claims are deleted first, so that the next two see
// only the claims that remain; then edges with an electable claim left take over its values, and
// the rest are deleted.
Error clearMusicCreditCollaborationClaimsTx(const base::Context& ctx, sql::Tx& tx,
                                            const std::vector<std::string>& relationshipIds) {
  if (relationshipIds.empty()) return Error();
  const std::string list = jsonTextList(relationshipIds);
  const std::string in = "SELECT value FROM json_each(?1)";
  // The unary plus keeps SQLite from using an index on source, leaving the lookup to the
  // relationship ids, which are few compared with all inferred claims.
  Error err = execError(
      tx.Exec(ctx,
              "DELETE FROM relationship_claims WHERE relationship_id IN (" + in +
                  ") AND +source='music_credit_inferred' AND evidence_code='shared_music_credit'",
              {list}));
  if (err) return err;
  const std::string electable =
      "SELECT 1 FROM relationship_claims c WHERE c.relationship_id=relationships.id AND "
      "c.status IN " +
      std::string(collab_detail::kElectable);
  // The remaining claim with the highest priority wins, then the higher confidence, the later
  // update and the lower id. The EXISTS test is needed because a subquery without a row would set
  // both columns to NULL.
  err = execError(tx.Exec(
      ctx,
      "UPDATE relationships SET (source,confidence)=(SELECT c.source,c.confidence FROM "
      "relationship_claims c WHERE c.relationship_id=relationships.id AND c.status IN " +
          std::string(collab_detail::kElectable) +
          " ORDER BY c.priority DESC,COALESCE(c.confidence,0) DESC,c.updated_at DESC,c.id LIMIT 1) "
          "WHERE id IN (" +
          in +
          ") AND rel_type='music.collaborated_with' AND source='music_credit_inferred' AND "
          "EXISTS(" +
          electable + ")",
      {list}));
  if (err) return err;
  // Repeats the electable test, so an edge whose remaining claim happens to carry the inferred
  // source too is kept.
  return execError(tx.Exec(ctx,
                           "DELETE FROM relationships WHERE id IN (" + in +
                               ") AND rel_type='music.collaborated_with' AND "
                               "source='music_credit_inferred' AND NOT EXISTS(" +
                               electable + ")",
                           {list}));
}

// Plans first, then clears, then asserts. Each task commits on its own, and the digest marker is
// written only with the last one, so an interrupted run leaves a difference that the next plan
// finds again.
base::Result<MusicCollaborationMaterialization> MaterializeMusicArtistCollaborations(
    const base::Context& ctx, const MusicRepairEnv& env) {
  MusicCollaborationMaterialization out;
  if (!env.store.HasWriterPool()) return out;
  collab_detail::Plan plan;
  auto planned = planMusicRepair(ctx, env, collab_detail::kRepairName,
                                 [&](const base::Context& c, sql::Executor& snap) {
                                   // planOn appends to its lists, so each call of this lambda has
                                   // to start from an empty plan.
                                   plan = collab_detail::Plan{};
                                   return collab_detail::planOn(c, snap, plan);
                                 });
  if (!planned) return planned.error();
  // Nothing was planned, so pairs and edges stay zero here; they do not report the size of the
  // existing graph.
  if (planned->clean) return out;
  out.pairs = plan.pairs;
  out.edges = plan.edges;
  // Only this branch records the repair as clean, with the point the plan was made at. After a run
  // that writes, the next call plans again and can then take this branch.
  if (plan.current) {
    if (Error err = markMusicRepairClean(ctx, env, collab_detail::kRepairName, planned->at)) {
      return err;
    }
    return out;
  }

  // The clears, then the assertions; the marker goes in the very last task,
  // which runs only after every task before it committed.
  const std::size_t clears = plan.clears.size();
  const std::size_t asserts = plan.asserts.size();
  if (clears > 0) {
    Error err =
        runMusicRepairSlices(ctx, env, clears, collab_detail::kClearsPerTask,
                             [&](const base::Context& c, sql::Tx& tx, std::size_t begin,
                                 std::size_t end, std::vector<std::string>& marks) -> Error {
                               std::vector<std::string> ids;
                               ids.reserve(end - begin);
                               for (std::size_t i = begin; i < end; ++i) {
                                 const collab_detail::Clear& clear = plan.clears[i];
                                 ids.push_back(clear.relationshipId);
                                 // Both endpoints are marked even if the edge survives under
                                 // another source.
                                 marks.push_back(clear.from);
                                 marks.push_back(clear.to);
                               }
                               if (Error e = clearMusicCreditCollaborationClaimsTx(c, tx, ids))
                                 return e;
                               // The clears end the run only when no assertions follow. With 450
                               // clears and no asserts, tasks of up to 200 end at 200, 400 and
                               // 450, and the marker goes with the third.
                               if (end == clears && asserts == 0)
                                 return collab_detail::storeMarkerTx(c, tx, plan.digest);
                               return Error();
                             });
    if (err) return err;
  }
  if (asserts > 0) {
    Error err =
        runMusicRepairSlices(ctx, env, asserts, collab_detail::kAssertsPerTask,
                             [&](const base::Context& c, sql::Tx& tx, std::size_t begin,
                                 std::size_t end, std::vector<std::string>& marks) -> Error {
                               // A view into plan.asserts without copying; the plan must stay
                               // unchanged until the tasks are done.
                               const std::span<const MusicCollaborationEdge> slice(
                                   plan.asserts.data() + begin, end - begin);
                               if (Error e = collab_detail::assertSliceTx(c, tx, slice, marks))
                                 return e;
                               if (end == asserts)
                                 return collab_detail::storeMarkerTx(c, tx, plan.digest);
                               return Error();
                             });
    if (err) return err;
  }
  // Reached when claims and edges already agree but the stored digest does not, for example
  // because the marker row is missing. The marker is written alone, otherwise each later call
  // would come to this point again.
  if (clears == 0 && asserts == 0) {
    Error err = runMusicRepairTask(ctx, env, {}, [&](const base::Context& c, sql::Tx& tx) {
      return collab_detail::storeMarkerTx(c, tx, plan.digest);
    });
    if (err) return err;
  }
  out.changed = true;
  return out;
}

}  // namespace orvane::graph
