// Normalisation of music genre entities (graph/music/genre_normalize.h):
// the token rules, the snapshot plan of what becomes of each genre, and the
// bounded tasks that copy edges, fold, delete, rename and link parents.
#include "graph/music/genre_normalize.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "graph/catalog/catalog_writer.h"
#include "graph/music/repair_helpers.h"
#include "graph/reports/merge.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"
#include "textnorm/textnorm.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {
namespace gn_detail {

// This name goes to both planMusicRepair and markMusicRepairClean and must be the same in both
// calls; the journal entries carry kJournalRepair instead.
constexpr std::string_view kRepairName = "genres";
constexpr std::string_view kJournalRepair = "genre_normalize";
// The entity type and the edge type share one text but are used apart: kGenreType when finding,
// inserting and journalling entities, kGenreEdge when checking the type of an edge.
constexpr std::string_view kGenreType = "music.genre";
constexpr std::string_view kGenreEdge = "music.genre";
constexpr std::string_view kParentEdge = "music.subgenre_of";
constexpr std::string_view kParentSource = "enrich";

// Edge operations (an edge times the genres it goes to) per task. Each is a
// few statements and marks its entity for the browse refresh before the
// commit: about a millisecond and a quarter of lock hold on the benchmark
// catalogue, so a task of 25 holds the lock about 30 ms.
constexpr std::size_t kEdgeBudget = 25;
// Folds and deletes per task: the merge of a genre whose edges went before
// touches only its few remaining rows.
constexpr std::size_t kFoldsPerTask = 10;
constexpr std::size_t kRenamesPerTask = 100;
constexpr std::size_t kLinksPerTask = 100;

// Both bounds count runes, not bytes, and are inclusive, so a token of two non-ASCII letters
// passes.
constexpr std::size_t kMinTokenRunes = 2;
constexpr std::size_t kMaxTokenRunes = 64;

// Entries are compared with a whole token after lower-casing, so each must be written in lower
// case. "Other" is dropped, while "Other Worlds" stays because only part of it matches.
constexpr std::array<std::string_view, 14> kJunkTokens = {
    "unknown",   "other",     "misc",    "genre",   "genres",    "none",
    "n/a",       "va",        "various", "default", "seen live", "not in musicbrainz",
    "favorites", "favourites"};

// The count of incoming genre edges decides which of several genres with the same lower-cased name
// stands for that name.
constexpr std::string_view kGenresSQL =
    "SELECT e.id,e.canonical_name,(SELECT COUNT(*) FROM relationships r WHERE "
    "r.to_entity_id=e.id AND r.rel_type='music.genre') FROM entities e "
    "WHERE e.type='music.genre'";
// The order by edge id gives RowPlan::edges its ascending order, which the task slices then cut by
// position.
constexpr std::string_view kGenreEdgesSQL =
    "SELECT to_entity_id,id FROM relationships WHERE rel_type='music.genre' AND "
    "to_entity_id IN (SELECT value FROM json_each(?1)) ORDER BY to_entity_id,id";
constexpr std::string_view kParentEdgesSQL =
    "SELECT from_entity_id,to_entity_id FROM relationships WHERE rel_type='music.subgenre_of'";
constexpr std::string_view kGenreRowSQL =
    "SELECT canonical_name,attrs FROM entities WHERE id=?1 AND type='music.genre'";
// A NULL role or source is read as an empty string, while confidence stays nullable and is read as
// an optional.
constexpr std::string_view kEdgeRowsSQL =
    "SELECT id,from_entity_id,to_entity_id,rel_type,COALESCE(role,''),COALESCE(source,''),"
    "confidence,created_at FROM relationships WHERE id IN (SELECT value FROM json_each(?1))";
constexpr std::string_view kAnyEdgeSQL =
    "SELECT 1 FROM relationships WHERE from_entity_id=?1 AND to_entity_id=?2 AND rel_type=?3 "
    "LIMIT 1";
constexpr std::string_view kDeleteEdgeSQL = "DELETE FROM relationships WHERE id=?1";
constexpr std::string_view kDeleteGenreSQL = "DELETE FROM entities WHERE id=?1";
// Canonical name and sort name are both set from ?1, and the lookup key changes in the same
// statement, so the three cannot drift apart on a rename.
constexpr std::string_view kRenameSQL =
    "UPDATE entities SET canonical_name=?1,sort_name=?1,lookup_key=?2,updated_at=?3 WHERE id=?4";

// ^\d+\s*[.):\]] on the trimmed text: a numbered list entry.
bool numberedEntry(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  if (i == 0) return false;
  // Blanks may stand between the number and its mark: "12 ) Rock" is a list entry. "80s" and "2
  // step" are not, since a letter follows the digits and any blanks.
  while (i < t.size() &&
         (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\f' || t[i] == '\r')) {
    ++i;
  }
  return i < t.size() && (t[i] == '.' || t[i] == ')' || t[i] == ':' || t[i] == ']');
}

// Used to strip the ends of a token, so marks inside it survive: "(J-Pop)" becomes "J-Pop".
bool edgeCharacter(char32_t cp) {
  return base::IsSpace(cp) || base::IsPunct(cp) || base::IsSymbol(cp);
}

bool usableToken(std::string_view part) {
  std::size_t runes = 0, unreadable = 0;
  bool letter = false;
  base::ForEachRune(part, [&](char32_t cp, std::size_t, std::size_t) {
    ++runes;
    if (cp == '?' || cp == base::kReplacementChar) ++unreadable;
    if (base::IsLetter(cp)) letter = true;
  });
  return runes >= kMinTokenRunes && runes <= kMaxTokenRunes && letter && unreadable * 2 < runes;
}

bool junk(std::string_view lowered) {
  return std::find(kJunkTokens.begin(), kJunkTokens.end(), lowered) != kJunkTokens.end();
}

// A genre as the plan read it.
struct Genre {
  std::string id, name;
  int64_t edges = 0;
};

// A genre a row's edges go to, by its lower-cased name: the stored genre
// that stands for the name (id), or a name no genre has yet (id empty).
struct Target {
  std::string id;
  // For a stored genre this is its name as read by the plan; for a new one it is the first
  // spelling asked for, and the entity is created under it.
  std::string name;
};

// kKeep says only that the genre entity survives: it may still be renamed, have its edges copied
// to further targets, or both.
enum class Action { kKeep, kFold, kDelete };

// What becomes of one genre that is not already canonical.
struct RowPlan {
  std::string id, name;
  Action action = Action::kKeep;
  // Target keys its edges are copied to; for a fold the first is the genre
  // it is merged into.
  std::vector<std::string> targets;
  // kKeep: the written form it takes, when that differs from its name.
  std::string rename;
  // Its incoming genre edges, ascending.
  std::vector<std::string> edges;
};

// A parent link between two target keys.
using Link = std::pair<std::string, std::string>;

// Rows and links name genres by the keys of targets, which are lower-cased names. A genre created
// while the tasks run is not written back here; later steps find it again by its name.
struct Plan {
  std::map<std::string, Target> targets;
  std::vector<RowPlan> rows;
  std::vector<Link> links;
  bool empty() const { return rows.empty() && links.empty(); }
};

std::string lower(std::string_view s) { return base::ToLowerSimple(s); }

// Where the edges of a target finally go: a target that stands for a
// genre folded by this plan forwards to that genre's own first target.
std::string forwarded(const Plan& plan, const std::map<std::string, std::size_t>& folds,
                      std::string key) {
  // Remembers the keys already visited so that a circle of folds ends. Without a circle the walk
  // goes to the end: if x folds into y and y into z, a row that targets x gets z.
  std::set<std::string> seen;
  while (seen.insert(key).second) {
    auto t = plan.targets.find(key);
    if (t == plan.targets.end() || t->second.id.empty()) return key;
    auto f = folds.find(t->second.id);
    if (f == folds.end()) return key;
    key = plan.rows[f->second].targets.front();
  }
  return key;  // a cycle (only an inconsistent taxonomy makes one): stop here
}

Error planOn(const base::Context& ctx, sql::Executor& snap, const MusicGenreResolver& resolve,
             const MusicGenreLineage& lineage, Plan& plan) {
  std::vector<Genre> genres;
  Error err = snap.Query(ctx, kGenresSQL, {}, [&](const sql::Row& row) {
    genres.push_back({row.Text(0), row.Text(1), row.Int(2)});
    return Error();
  });
  if (err) return err;

  // The genre standing for each lower-cased name.
  std::map<std::string, std::size_t> canonical;
  for (std::size_t i = 0; i < genres.size(); ++i) {
    // Keeps the genre with the most incoming edges for each lower-cased name, and the smaller id
    // on a tie, so the choice does not depend on the order of the rows. With "rock" at 40 edges
    // and "Rock" at 3, "rock" stands for the key and "Rock" will fold into it.
    auto [it, fresh] = canonical.emplace(lower(genres[i].name), i);
    if (fresh) continue;
    const Genre& held = genres[it->second];
    if (genres[i].edges > held.edges || (genres[i].edges == held.edges && genres[i].id < held.id)) {
      it->second = i;
    }
  }
  for (const auto& [key, i] : canonical) plan.targets[key] = {genres[i].id, genres[i].name};
  // Returns the key for a name and adds a target without an id if there is none. An existing
  // target keeps its id and stored spelling; a better spelling for it travels in RowPlan::rename.
  const auto ensure = [&](const std::string& name) {
    std::string key = lower(name);
    plan.targets.try_emplace(key, Target{"", name});
    return key;
  };

  std::set<std::string> resolved;  // canonical names the taxonomy gave, for the lineage
  for (std::size_t i = 0; i < genres.size(); ++i) {
    const Genre& g = genres[i];
    std::vector<std::string> names;
    for (const std::string& token : normalizeGenreTokens(g.name)) {
      std::optional<std::string> known = resolve(token);
      // A token the resolver does not know, or answers with an empty name, stays as its own genre
      // name; it gets no lineage, because only resolved names enter that set.
      std::string name = known && !known->empty() ? *known : token;
      if (known && !known->empty()) resolved.insert(name);
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    const std::string own = lower(g.name);
    // Nothing to do when the name yields just itself and this genre stands for it. A duplicate
    // with the same spelling fails the last test and goes on to be folded.
    if (names.size() == 1 && names[0] == g.name && canonical[own] == i) continue;

    RowPlan row;
    row.id = g.id;
    row.name = g.name;
    if (names.empty()) {
      row.action = Action::kDelete;
      plan.rows.push_back(std::move(row));
      continue;
    }
    // Set when one of the names leads back to this very genre, which then must not be folded. If
    // "hip hop" stands for its key and resolves to "Hip Hop", it survives and is renamed. "rock;
    // pop" stands for neither part, so it folds into the genre for "rock" and its edges are also
    // copied to the one for "pop".
    std::optional<std::string> survivor;
    for (const std::string& name : names) {
      std::string key = ensure(name);
      if (plan.targets[key].id == g.id) {
        if (!survivor) survivor = name;
      } else if (std::find(row.targets.begin(), row.targets.end(), key) == row.targets.end()) {
        row.targets.push_back(std::move(key));
      }
    }
    if (survivor) {
      row.action = Action::kKeep;
      if (*survivor != g.name) row.rename = *survivor;
    } else {
      row.action = Action::kFold;
    }
    plan.rows.push_back(std::move(row));
  }

  for (const std::string& name : resolved) {
    // The chain is read from the genre outwards, with its first element taken to be the genre
    // itself. A chain of house, electronic, music gives the links house to electronic and
    // electronic to music. A blank element is skipped and its neighbours are linked directly.
    const std::vector<std::string> chain = lineage ? lineage(name) : std::vector<std::string>{};
    if (chain.size() < 2) continue;
    std::string previous = ensure(name);
    for (std::size_t i = 1; i < chain.size(); ++i) {
      if (base::TrimSpace(chain[i]).empty()) continue;
      // A parent that no genre stands for yet becomes a target without an id here, and is created
      // when one of its links is written.
      std::string key = ensure(chain[i]);
      if (key != previous) plan.links.emplace_back(previous, key);
      previous = std::move(key);
    }
  }

  // Targets that stand for a genre this plan folds go where that genre goes.
  std::map<std::string, std::size_t> folds;
  for (std::size_t i = 0; i < plan.rows.size(); ++i) {
    if (plan.rows[i].action == Action::kFold) folds.emplace(plan.rows[i].id, i);
  }
  for (RowPlan& row : plan.rows) {
    std::vector<std::string> targets;
    for (const std::string& key : row.targets) {
      std::string to = forwarded(plan, folds, key);
      // Forwarding can lead back to the row itself; copying its edges there would be pointless, so
      // that target is dropped.
      if (plan.targets[to].id == row.id) continue;
      if (std::find(targets.begin(), targets.end(), to) == targets.end()) targets.push_back(to);
    }
    row.targets = std::move(targets);
  }
  for (Link& link : plan.links) {
    link.first = forwarded(plan, folds, link.first);
    link.second = forwarded(plan, folds, link.second);
  }
  // A fold without a target has nothing to merge into, and a kept genre with neither targets nor a
  // new name needs no step.
  std::erase_if(plan.rows, [](const RowPlan& r) {
    return (r.action == Action::kFold && r.targets.empty()) ||
           (r.action == Action::kKeep && r.targets.empty() && r.rename.empty());
  });

  // Parent links already stored are left out.
  std::set<std::pair<std::string, std::string>> stored;
  err = snap.Query(ctx, kParentEdgesSQL, {}, [&](const sql::Row& row) {
    stored.emplace(row.Text(0), row.Text(1));
    return Error();
  });
  if (err) return err;
  std::set<Link> seen;
  // Runs after forwarding, which can turn two different links into the same one or join both ends
  // of a link in one genre. A link with an end that has no id cannot be stored yet, so it stays.
  std::erase_if(plan.links, [&](const Link& link) {
    if (link.first == link.second || !seen.insert(link).second) return true;
    const Target& from = plan.targets[link.first];
    const Target& to = plan.targets[link.second];
    return !from.id.empty() && !to.id.empty() && stored.count({from.id, to.id}) > 0;
  });

  // The incoming genre edges of every genre whose edges move or go.
  std::vector<std::string> ids;
  // Built after the last erase from plan.rows, since it holds positions in it.
  std::map<std::string, std::size_t> rowOf;
  for (std::size_t i = 0; i < plan.rows.size(); ++i) {
    const RowPlan& r = plan.rows[i];
    // A genre that is merely renamed keeps its edges untouched, so they are not read.
    if (r.action == Action::kKeep && r.targets.empty()) continue;
    ids.push_back(r.id);
    rowOf.emplace(r.id, i);
  }
  // With no genre to read for, the query is skipped and the plan is complete.
  if (ids.empty()) return Error();
  return snap.Query(ctx, kGenreEdgesSQL, {jsonTextList(ids)}, [&](const sql::Row& row) {
    plan.rows[rowOf.at(row.Text(0))].edges.push_back(row.Text(1));
    return Error();
  });
}

// One step of a task.
enum class Step { kEdges, kFold, kDelete, kKeep, kLink };
struct Unit {
  Step step;
  std::size_t index;                       // into plan.rows, or plan.links for kLink
  std::size_t edgeBegin = 0, edgeEnd = 0;  // kEdges: a range of the row's edges
};

// The units in order, packed into tasks: every genre's edge slices, then
// its fold or delete; then the renames; then the parent links.
std::vector<std::vector<Unit>> tasksOf(const Plan& plan) {
  std::vector<std::vector<Unit>> tasks;
  std::size_t cost = 0, steps = 0;
  const auto add = [&](Unit unit, std::size_t unitCost, std::size_t perTask) {
    // A new task opens when the edge budget would be passed or the step limit is reached. A row
    // with 20 edges and 3 targets is cut into slices of 25 / 3 = 8 edges: costs 24, 24 and 12.
    // Each needs a task of its own, as 24 + 24 and 24 + 12 exceed 25, and the row's fold then
    // joins the last one at cost 13.
    if (tasks.empty() || cost + unitCost > kEdgeBudget || steps >= perTask) {
      tasks.emplace_back();
      cost = 0;
      steps = 0;
    }
    tasks.back().push_back(unit);
    cost += unitCost;
    // Edge slices are limited by cost alone and do not use up the step limit.
    if (unit.step != Step::kEdges) ++steps;
  };
  for (std::size_t i = 0; i < plan.rows.size(); ++i) {
    const RowPlan& r = plan.rows[i];
    // A delete has no targets but its edges still cost a statement each, so the fanout is at least
    // 1. The slice is at least 1 too: with more than 25 targets, a single edge goes over the
    // budget and gets a task to itself.
    const std::size_t fanout = std::max<std::size_t>(r.targets.size(), 1);
    const std::size_t slice = std::max<std::size_t>(kEdgeBudget / fanout, 1);
    for (std::size_t b = 0; b < r.edges.size(); b += slice) {
      const std::size_t e = std::min(r.edges.size(), b + slice);
      add({Step::kEdges, i, b, e}, (e - b) * fanout, kFoldsPerTask);
    }
    if (r.action == Action::kFold) add({Step::kFold, i}, 1, kFoldsPerTask);
    if (r.action == Action::kDelete) add({Step::kDelete, i}, 1, kFoldsPerTask);
  }
  // The order matters as well. A fold has to remove "Rock" before "rock" can take that name,
  // because keep() leaves a name held by another genre alone. The edge slices of a renamed genre
  // must also come first, since planned() looks for it under its old name.
  steps = kRenamesPerTask;  // the renames start a task of their own
  for (std::size_t i = 0; i < plan.rows.size(); ++i) {
    if (plan.rows[i].action == Action::kKeep) add({Step::kKeep, i}, 1, kRenamesPerTask);
  }
  steps = kLinksPerTask;
  for (std::size_t i = 0; i < plan.links.size(); ++i) add({Step::kLink, i}, 1, kLinksPerTask);
  return tasks;
}

// One task's run: its counts and marks start afresh each time it runs.
class TaskRun {
 public:
  TaskRun(const Plan& plan, const std::string& stamp, MusicGenreNormalization& counts,
          std::vector<std::string>& marks)
      : plan_(plan), stamp_(stamp), counts_(counts), marks_(marks) {}

  Error run(const base::Context& ctx, sql::Tx& tx, const Unit& u) {
    switch (u.step) {
      case Step::kEdges:
        return edges(ctx, tx, plan_.rows[u.index], u.edgeBegin, u.edgeEnd);
      case Step::kFold:
        return fold(ctx, tx, plan_.rows[u.index]);
      case Step::kDelete:
        return remove(ctx, tx, plan_.rows[u.index]);
      case Step::kKeep:
        return keep(ctx, tx, plan_.rows[u.index]);
      case Step::kLink:
        return link(ctx, tx, plan_.links[u.index]);
    }
    return Error();
  }

 private:
  // The genre's stored name and attributes; nullopt when it is gone.
  struct Stored {
    std::string name;
    std::optional<std::string> attrs;
  };
  base::Result<std::optional<Stored>> genre(const base::Context& ctx, sql::Tx& tx,
                                            const std::string& id) {
    Stored s;
    Error err = tx.QueryRow(ctx, kGenreRowSQL, {id}, [&](const sql::Row& row) {
      s.name = row.Text(0);
      s.attrs = row.OptText(1);
      return Error();
    });
    // A missing genre is an empty optional, not an error, so callers test the result first and the
    // optional inside it second.
    if (base::Is(err, sql::kErrNoRows)) return std::optional<Stored>();
    if (err) return err;
    return std::optional<Stored>(std::move(s));
  }

  // The genre as planned: still there under its planned name.
  base::Result<std::optional<Stored>> planned(const base::Context& ctx, sql::Tx& tx,
                                              const RowPlan& r) {
    auto s = genre(ctx, tx, r.id);
    if (!s) return s.error();
    // A genre renamed since the plan was read counts as gone, because the plan was derived from
    // the old name. The steps then return without an error and leave it as it is.
    if (*s && (*s)->name != r.name) return std::optional<Stored>();
    return s;
  }

  // The genre a target key names now: the planned one while it exists,
  // else the genre of exactly that name, else a new one.
  base::Result<std::string> target(const base::Context& ctx, sql::Tx& tx, const std::string& key) {
    const Target& t = plan_.targets.at(key);
    if (!t.id.empty()) {
      auto s = genre(ctx, tx, t.id);
      if (!s) return s.error();
      if (*s) return t.id;
    }
    auto found = findEntityByTypeAndCanonicalTx(ctx, tx, kGenreType, t.name);
    // This lookup lets several steps share one new genre: the first creates it, and the later ones
    // find it here although the plan still has no id for it.
    if (!found) return found.error();
    if (*found) return **found;
    std::string id = newID();
    Error err = insertEntityTx(
        ctx, tx, id, kGenreType, t.name,
        EntityValues{.sortName = t.name, .description = "", .modeId = "music", .attrs = "{}"});
    if (err) return err;
    ++counts_.created;
    marks_.push_back(id);
    return id;
  }

  base::Result<bool> anyEdge(const base::Context& ctx, sql::Tx& tx, const std::string& from,
                             const std::string& to, std::string_view type) {
    bool found = false;
    Error err = tx.QueryRow(ctx, kAnyEdgeSQL, {from, to, type}, [&](const sql::Row&) {
      found = true;
      return Error();
    });
    if (err && !base::Is(err, sql::kErrNoRows)) return err;
    return found;
  }

  // Copies the row's edges [begin, end) to its targets (with their claims);
  // a fold or delete then removes them from the row.
  Error edges(const base::Context& ctx, sql::Tx& tx, const RowPlan& r, std::size_t begin,
              std::size_t end) {
    auto current = planned(ctx, tx, r);
    if (!current) return current.error();
    if (!*current) return Error();
    const std::vector<std::string> ids(r.edges.begin() + static_cast<std::ptrdiff_t>(begin),
                                       r.edges.begin() + static_cast<std::ptrdiff_t>(end));
    // The edges are collected first and changed afterwards, so the query has ended before its
    // table is written to.
    std::vector<relRow> rows;
    Error err = tx.Query(ctx, kEdgeRowsSQL, {jsonTextList(ids)}, [&](const sql::Row& row) {
      relRow e{.id = row.Text(0),
               .fromId = row.Text(1),
               .toId = row.Text(2),
               .relType = row.Text(3),
               .role = row.Text(4),
               .source = row.Text(5),
               .confidence = row.OptDouble(6),
               .createdAt = row.Text(7)};
      // Rereads what the plan saw: an edge that has since gone is not returned, and one that now
      // points elsewhere or has another type is passed over.
      if (e.toId == r.id && e.relType == kGenreEdge) rows.push_back(std::move(e));
      return Error();
    });
    if (err) return err;
    std::vector<std::string> targets;
    for (const std::string& key : r.targets) {
      auto id = target(ctx, tx, key);
      if (!id) return id.error();
      targets.push_back(std::move(*id));
      marks_.push_back(targets.back());
    }
    for (const relRow& e : rows) {
      for (const std::string& to : targets) {
        // Guards against an edge from a genre to itself, and against copying onto the row's own
        // genre when a target's name now leads back to it.
        if (to == e.fromId || to == r.id) continue;
        // Claims join an edge of the same role; an edge of another role
        // to that genre is left as it is.
        auto same = findRelationshipTx(ctx, tx, e.fromId, to, e.relType, e.role);
        if (!same) return same.error();
        if (!*same) {
          auto other = anyEdge(ctx, tx, e.fromId, to, e.relType);
          if (!other) return other.error();
          if (*other) continue;
        }
        auto copied = copyRelationshipClaimsTx(ctx, tx, e.fromId, to, e);
        if (!copied) return copied.error();
        if (*copied) ++counts_.repointed;
      }
      // A kept genre keeps its own edges beside the copies. For a delete there are no targets, so
      // this statement is all that happens to each edge.
      if (r.action != Action::kKeep) {
        if ((err = execError(tx.Exec(ctx, kDeleteEdgeSQL, {e.id})))) return err;
      }
      // The entity at the other end is marked along with the genres, because its set of genres may
      // have changed.
      marks_.push_back(e.fromId);
    }
    marks_.push_back(r.id);
    return Error();
  }

  // Takes the name and attributes from the row just read in this transaction, so the entry holds
  // the state right before the change. Callers must write it before they merge or delete the
  // entity.
  Error journal(const base::Context& ctx, sql::Tx& tx, const RowPlan& r, const Stored& s,
                std::string_view action, std::optional<std::string> survivor, std::string detail) {
    MusicRepairJournalEntry entry{.repair = std::string(kJournalRepair),
                                  .action = std::string(action),
                                  .entityId = r.id,
                                  .entityType = std::string(kGenreType),
                                  .name = s.name,
                                  .attrsBefore = s.attrs,
                                  .survivorId = std::move(survivor),
                                  .detail = std::move(detail),
                                  .at = now()};
    return appendMusicRepairJournalTx(ctx, tx, entry);
  }

  Error fold(const base::Context& ctx, sql::Tx& tx, const RowPlan& r) {
    auto current = planned(ctx, tx, r);
    if (!current) return current.error();
    if (!*current) return Error();
    auto into = target(ctx, tx, r.targets.front());
    if (!into) return into.error();
    // The target can turn out to be this genre itself when it was found by name; merging it into
    // itself is skipped.
    if (*into == r.id) return Error();
    // With the targets Rock, Pop and Jazz the text reads "genre folded into Rock; edges also
    // copied to Pop, Jazz".
    std::string detail = "genre folded into " + plan_.targets.at(r.targets.front()).name;
    for (std::size_t i = 1; i < r.targets.size(); ++i) {
      detail += (i == 1 ? "; edges also copied to " : ", ") + plan_.targets.at(r.targets[i]).name;
    }
    if (Error err = journal(ctx, tx, r, **current, "merge", *into, std::move(detail))) return err;
    if (Error err = mergeEntityTx(ctx, tx, r.id, *into)) return err;
    ++counts_.normalized;
    ++counts_.shellsRemoved;
    marks_.push_back(r.id);
    marks_.push_back(*into);
    return Error();
  }

  Error remove(const base::Context& ctx, sql::Tx& tx, const RowPlan& r) {
    auto current = planned(ctx, tx, r);
    if (!current) return current.error();
    if (!*current) return Error();
    if (Error err =
            journal(ctx, tx, r, **current, "delete", std::nullopt, "genre name holds no genre")) {
      return err;
    }
    if (Error err = execError(tx.Exec(ctx, kDeleteGenreSQL, {r.id}))) return err;
    ++counts_.normalized;
    ++counts_.shellsRemoved;
    marks_.push_back(r.id);
    return Error();
  }

  Error keep(const base::Context& ctx, sql::Tx& tx, const RowPlan& r) {
    auto current = planned(ctx, tx, r);
    if (!current) return current.error();
    if (!*current) return Error();
    // Counted even when no rename follows: the genre may be kept just to have its edges copied, or
    // its new name may be taken.
    ++counts_.normalized;
    if (r.rename.empty()) return Error();
    // Checked at the time of writing, not from the plan, so that two genres do not end up with the
    // same canonical name. The loser keeps its old name and the run goes on.
    auto holder = findEntityByTypeAndCanonicalTx(ctx, tx, kGenreType, r.rename);
    if (!holder) return holder.error();
    if (*holder && **holder != r.id) {
      base::Logf("genre normalization: genre {} keeps its name {}, {} is held by genre {}", r.id,
                 r.name, r.rename, **holder);
      return Error();
    }
    Error err = execError(
        tx.Exec(ctx, kRenameSQL, {r.rename, textnorm::LookupKey(r.rename), stamp_, r.id}));
    if (err) return err;
    marks_.push_back(r.id);
    return Error();
  }

  Error link(const base::Context& ctx, sql::Tx& tx, const Link& l) {
    auto from = target(ctx, tx, l.first);
    if (!from) return from.error();
    auto to = target(ctx, tx, l.second);
    if (!to) return to.error();
    // Two keys may lead to one genre by the time the task runs, and a genre must not become its
    // own parent.
    if (*from == *to) return Error();
    auto exists = anyEdge(ctx, tx, *from, *to, kParentEdge);
    if (!exists) return exists.error();
    if (*exists) return Error();
    auto created = insertRelationshipTx(ctx, tx, *from, *to, kParentEdge, "", kParentSource, 1.0,
                                        true, stamp_);
    if (!created) return created.error();
    if (*created) ++counts_.subgenreEdges;
    marks_.push_back(*from);
    marks_.push_back(*to);
    return Error();
  }

  // All four are references to objects of the caller, which must outlive the run; the plan is
  // read-only here, so its positions stay valid from task to task.
  const Plan& plan_;
  const std::string& stamp_;
  MusicGenreNormalization& counts_;
  std::vector<std::string>& marks_;
};

void addCounts(MusicGenreNormalization& total, const MusicGenreNormalization& part) {
  total.normalized += part.normalized;
  total.created += part.created;
  total.repointed += part.repointed;
  total.shellsRemoved += part.shellsRemoved;
  total.subgenreEdges += part.subgenreEdges;
}

}  // namespace gn_detail
}  // namespace

std::vector<std::string> normalizeGenreTokens(std::string_view raw) {
  std::vector<std::string> out;
  // A numbered entry gives no tokens at all, and planOn deletes a genre whose name gives none.
  if (gn_detail::numberedEntry(base::TrimSpace(raw))) return out;
  // A single slash is taken as part of a name, so "Drum/Bass" stays whole and "N/A" reaches the
  // junk list intact; "Rock/Pop/Jazz" has two and is split into three.
  const bool slashes = std::count(raw.begin(), raw.end(), '/') >= 2;
  const std::string_view separators = slashes ? ";,/" : ";,";
  std::set<std::string> seen;
  std::size_t start = 0;
  // The bound includes raw.size(), which gives an empty last part for an empty text or a trailing
  // separator; the check for empty parts drops it. The next start then lies past the end and stops
  // the loop.
  while (start <= raw.size()) {
    std::size_t stop = raw.find_first_of(separators, start);
    if (stop == std::string_view::npos) stop = raw.size();
    std::string_view part = base::TrimSpace(raw.substr(start, stop - start));
    part = base::TrimSpace(base::TrimFunc(part, gn_detail::edgeCharacter));
    start = stop + 1;
    if (part.empty() || !gn_detail::usableToken(part)) continue;
    std::string lowered = base::ToLowerSimple(part);
    // Duplicates are found without regard to case and the first spelling wins: "Rock; rock" gives
    // "Rock".
    if (gn_detail::junk(lowered) || !seen.insert(std::move(lowered)).second) continue;
    out.emplace_back(part);
  }
  return out;
}

base::Result<MusicGenreNormalization> NormalizeMusicGenres(const base::Context& ctx,
                                                           const MusicRepairEnv& env,
                                                           const MusicGenreResolver& resolve,
                                                           const MusicGenreLineage& lineage) {
  MusicGenreNormalization out;
  // Without a resolver or a writer pool nothing is read or changed, and the result is all zeros
  // rather than an error.
  if (!resolve || !env.store.HasWriterPool()) return out;
  gn_detail::Plan plan;
  auto planned = planMusicRepair(ctx, env, gn_detail::kRepairName,
                                 [&](const base::Context& c, sql::Executor& snap) {
                                   // The plan is built in a variable outside the callback, so it
                                   // is reset first; otherwise a repeated call would add to the
                                   // rows of the one before.
                                   plan = gn_detail::Plan{};
                                   return gn_detail::planOn(c, snap, resolve, lineage, plan);
                                 });
  if (!planned) return planned.error();
  if (planned->clean) return out;
  // The repair is marked clean here only when a plan finds no work. A run that did change
  // something returns without the mark.
  if (plan.empty()) {
    if (Error err = markMusicRepairClean(ctx, env, gn_detail::kRepairName, planned->at)) {
      return err;
    }
    return out;
  }

  // One stamp serves the whole run, so renamed genres and new parent links carry the same time
  // whichever task wrote them.
  const std::string stamp = base::FormatSecondsTime(now());
  // The tasks must run in this order, and the first error ends the run. Tasks finished before it
  // are not undone here; a later run plans afresh from what is stored then.
  for (const std::vector<gn_detail::Unit>& task : gn_detail::tasksOf(plan)) {
    MusicGenreNormalization counts;
    std::vector<std::string> marks;
    Error err = runMusicRepairTask(ctx, env, marks, [&](const base::Context& c, sql::Tx& tx) {
      counts = {};  // a rerun starts afresh
      marks.clear();
      gn_detail::TaskRun run(plan, stamp, counts, marks);
      for (const gn_detail::Unit& unit : task) {
        if (Error e = run.run(c, tx, unit)) return e;
      }
      return Error();
    });
    if (err) return err;
    // Added only after the task has succeeded, so the counts of a failed or repeated attempt do
    // not enter the total.
    gn_detail::addCounts(out, counts);
  }
  return out;
}

}  // namespace orvane::graph
