// Apply: the checks that the catalogue is still what the preview saw, then
// the source's claims, observations, play state and collections, and the
// removal of what earlier runs of the instance wrote that this run no
// longer holds. Everything lock-free (identity pairs, value hashes, row
// identifiers that do not name an entity, canonical texts) is made before
// the one exclusive write transaction.
#include "migration/apply.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/sqlite/sqlite.h"
#include "base/text.h"
#include "base/time.h"
#include "graph/migration/migration_apply.h"
#include "graph/migration/migration_staging.h"
#include "graph/store.h"
#include "migration/dryrun.h"

namespace orvane::migration {

namespace {

constexpr std::string_view kApplyKindClaim = "identity_claim";
constexpr std::string_view kApplyKindObservation = "observation";
constexpr std::string_view kApplyKindCollection = "collection";
// The page cache of the apply's connection from its match walk on: room
// for the pages the walk reads and the index pages its claims and
// observations touch across a large catalogue.
constexpr int64_t kApplyPageCacheKiB = 256 * 1024;

// A row identifier: the first 32 characters of TargetHash of the parts.
std::string applyRowID(std::initializer_list<std::string_view> parts) {
  return TargetHash(parts).substr(0, 32);
}

bool applyPlayable(std::string_view type) {
  return type == "movies.movie" || type == "tv.episode" || type == "music.track";
}

bool applyAdmitted(std::string_view scanStatus) {
  return scanStatus == "scanned" || scanStatus == "matched";
}

// One identity pair of an item, with what its fact records.
struct ApplyPair {
  std::string provider;
  std::string value;
  std::string valueHash;
  std::string identityFact;     // "identity:<key>:<provider>"
  std::string observationFact;  // "observation:<key>:<provider>"
};

// One descriptive field of an item that is not blank.
struct ApplyEditorial {
  std::string_view field;  // "title", "artist", "album"
  const std::string* text;
  std::string valueHash;
  std::string fact;  // "editorial:<key>:<field>"
};

// What an item will write, made before the transaction.
struct ApplyItemPlan {
  std::vector<ApplyPair> pairs;
  std::vector<ApplyEditorial> editorial;
  // With user state: its ledger values.
  std::string stateHash;
  std::optional<std::string> sourceTime;  // nullopt when the state has none
  std::string progressId;
};

struct ApplyCollectionPlan {
  std::string id;
  std::string fact;
  std::string valueHash;
};

// An automatic match that passed every check, with its manifest item.
struct ApplyValidated {
  size_t item = 0;
  graph::ApplyMatchRow row;
};

ApplyItemPlan applyPlanItem(const Manifest& m, const Item& item) {
  ApplyItemPlan plan;
  auto addPair = [&](std::string provider, std::string value) {
    if (provider.empty() || value.empty()) return;
    ApplyPair p;
    p.valueHash = TargetHash({value});
    p.identityFact = "identity:" + item.key + ":" + provider;
    p.observationFact = "observation:" + item.key + ":" + provider;
    p.provider = std::move(provider);
    p.value = std::move(value);
    plan.pairs.push_back(std::move(p));
  };
  addPair(m.source.type + ":" + m.source.instanceId, item.key);
  for (const auto& [scheme, value] : item.externalIds) {
    addPair(base::ToLowerSimple(base::TrimSpace(scheme)), std::string(base::TrimSpace(value)));
  }
  for (const auto& [field, text] :
       {std::pair<std::string_view, const std::string*>{"title", &item.title},
        {"artist", &item.artist},
        {"album", &item.album}}) {
    if (base::TrimSpace(*text).empty()) continue;
    plan.editorial.push_back(
        {field, text, TargetHash({*text}), "editorial:" + item.key + ":" + std::string(field)});
  }
  if (item.userState) {
    plan.stateHash = HashBytes(CanonicalJSON(*item.userState));
    if (!item.userState->updatedAt.IsZero()) {
      plan.sourceTime = base::FormatNineTime(item.userState->updatedAt.UTC());
    }
    plan.progressId =
        applyRowID({m.source.type, m.source.instanceId, "progress", item.key, m.targetProfileId});
  }
  return plan;
}

// A staged file target checked against the catalogue.
base::Error applyCheckFile(const graph::ApplyFileTarget& t) {
  if (!t.now) return base::Error::New("migration: matched target disappeared");
  if (!applyAdmitted(t.now->scanStatus)) {
    return base::Error::New("migration: matched file is no longer admitted");
  }
  if (FileTargetHash(*t.now) != t.targetHash) {
    return base::Error::New("migration: matched target changed after preview");
  }
  return base::Error();
}

// The match's target (its file, or its entity) and its part targets.
base::Error applyValidateTarget(const graph::ApplyMatchRow& r) {
  if (r.file) {
    if (base::Error err = applyCheckFile(*r.file)) return err;
  } else {
    if (!r.entityFound) return base::Error::New("migration: matched entity disappeared");
    if (applyPlayable(r.entityType) && !r.entityFileBacked) {
      return base::Error::New("migration: matched entity is no longer file-backed");
    }
    if (EntityTargetHash(r.entityId, r.entityType, r.canonicalName, r.attrs) != r.targetHash) {
      return base::Error::New("migration: matched target changed after preview");
    }
  }
  for (const graph::ApplyFileTarget& part : r.parts) {
    if (base::Error err = applyCheckFile(part)) return err;
  }
  if (r.rule == "exact_file" && r.parts.empty()) {
    return base::Error::New("migration: exact file match has no part evidence");
  }
  return base::Error();
}

// The facts of the instance as this apply leaves them, and the targets
// whose facts moved elsewhere (deleted at the end, unless a fact of this
// run holds them).
class ApplyFacts {
 public:
  ApplyFacts(graph::ApplyTx& w, const Manifest& m, std::string runId, std::string owner,
             std::string provenance, std::string now,
             std::unordered_map<std::string, graph::AppliedFactRow> facts)
      : w_(w),
        m_(m),
        runId_(std::move(runId)),
        owner_(std::move(owner)),
        provenance_(std::move(provenance)),
        now_(std::move(now)),
        facts_(std::move(facts)) {}

  base::Error record(const std::string& factKey, std::string_view kind, const std::string& key,
                     const std::string& valueHash) {
    auto [it, added] = facts_.try_emplace(factKey);
    graph::AppliedFactRow& row = it->second;
    if (!added && (row.targetKind != kind || row.targetKey != key)) {
      moved_.emplace_back(row.targetKind, row.targetKey);
    }
    row = {runId_, std::string(kind), key};
    return w_.RecordFact({.sourceType = m_.source.type,
                          .instanceId = m_.source.instanceId,
                          .factKey = factKey,
                          .runId = runId_,
                          .targetKind = std::string(kind),
                          .targetKey = key,
                          .valueHash = valueHash,
                          .provenanceId = provenance_,
                          .now = now_});
  }

  // Deletes the targets that facts of this run no longer hold: those that
  // moved and those of other runs' facts; a target that a fact of this run
  // holds stays. The other runs' fact rows are removed with the rest of
  // the stale overlay.
  base::Error deleteReleasedTargets() {
    std::vector<std::pair<std::string, std::string>> release = std::move(moved_);
    for (const auto& [factKey, row] : facts_) {
      if (row.runId != runId_) release.emplace_back(row.targetKind, row.targetKey);
    }
    if (release.empty()) return base::Error();
    std::unordered_set<std::string> held;
    for (const auto& [factKey, row] : facts_) {
      if (row.runId == runId_) held.insert(row.targetKind + '\0' + row.targetKey);
    }
    for (const auto& [kind, key] : release) {
      if (held.contains(kind + '\0' + key)) continue;
      if (base::Error err = w_.DeleteOwnedTarget(owner_, kind, key)) return err;
    }
    return base::Error();
  }

  // The keys of the facts that other runs of the instance still hold.
  std::vector<std::string> staleFactKeys() const {
    std::vector<std::string> out;
    for (const auto& [factKey, row] : facts_) {
      if (row.runId != runId_) out.push_back(factKey);
    }
    return out;
  }

 private:
  graph::ApplyTx& w_;
  const Manifest& m_;
  const std::string runId_, owner_, provenance_, now_;
  std::unordered_map<std::string, graph::AppliedFactRow> facts_;
  std::vector<std::pair<std::string, std::string>> moved_;
};

// Brings one item's play state into the profile; answers whether it was
// held back (a conflict). progress is the profile's progress row time for
// the entity as this apply has left it so far.
base::Result<bool> applyUserState(graph::ApplyTx& w, const Manifest& m, std::string_view runId,
                                  const std::string& now, const Item& item,
                                  const ApplyItemPlan& plan, const graph::ApplyMatchRow& row,
                                  std::optional<std::string>& progress) {
  const UserState& state = *item.userState;
  const std::optional<graph::ImportUserStateRow>& prior = row.prior;
  bool allowed;
  if (prior && prior->appliedPresent) {
    allowed = progress && prior->appliedProgressUpdatedAt &&
              *progress == *prior->appliedProgressUpdatedAt;
  } else {
    allowed = !progress;
  }
  // A source time not later than the one recorded holds the state back,
  // except the very state recorded before (same time, same values): a newer
  // snapshot that still carries it rewrites the progress it left, with no
  // conflict.
  const std::string sourceTime = plan.sourceTime.value_or("");
  if (prior && prior->sourceUpdatedAt && !sourceTime.empty() &&
      !(sourceTime > *prior->sourceUpdatedAt) &&
      !(sourceTime == *prior->sourceUpdatedAt && prior->valueHash == plan.stateHash)) {
    allowed = false;
  }
  if (row.lastPlayAt) {
    if (prior) {
      if (*row.lastPlayAt > prior->appliedAt) allowed = false;
    } else if (sourceTime.empty() || !(sourceTime > *row.lastPlayAt)) {
      allowed = false;
    }
  }

  graph::ImportUserStateRow next;
  next.sourceKey = item.key;
  next.profileId = m.targetProfileId;
  next.entityId = row.entityId;
  next.rating = state.rating;
  next.watched = state.watched;
  next.positionSec = state.positionSec;
  if (state.durationSec > 0) next.durationSec = state.durationSec;
  next.sourceUpdatedAt = plan.sourceTime;
  next.appliedAt = prior && !allowed ? prior->appliedAt : now;
  next.valueHash = plan.stateHash;
  next.runId = runId;

  bool conflict = false;
  if (allowed && (state.positionSec > 0 || state.watched.value_or(false))) {
    graph::ProgressRow p{.id = plan.progressId,
                         .entityId = row.entityId,
                         .profileId = m.targetProfileId,
                         .positionSec = state.positionSec,
                         .durationSec = next.durationSec,
                         .completed = state.watched.value_or(false),
                         .now = now};
    if (base::Error err = w.UpsertProgress(p)) return err;
    progress = now;
    next.appliedProgressUpdatedAt = now;
    next.appliedPresent = true;
  } else if (allowed && state.positionSec == 0 && state.watched && !*state.watched) {
    if (progress) {
      if (base::Error err = w.DeleteProgress(row.entityId, m.targetProfileId)) return err;
      progress.reset();
    }
  } else {
    conflict = !allowed;
    if (prior) {
      next.appliedProgressUpdatedAt = prior->appliedProgressUpdatedAt;
      next.appliedPresent = prior->appliedPresent;
    }
  }
  if (base::Error err = w.WriteUserState(m.source.type, m.source.instanceId, next)) return err;
  return conflict;
}

std::string applyCountsJSON(const ApplyResult& r) {
  auto w = CanonicalWriter();
  WriteJSON(w, r);
  return w.Take();
}

}  // namespace

void WriteJSON(base::JsonWriter& w, const ApplyResult& r) {
  w.BeginObject();
  w.Member("runId", r.runId);
  w.Member("alreadyApplied", r.alreadyApplied);
  w.Member("facts", r.facts);
  w.Member("userState", r.userState);
  w.Member("collections", r.collections);
  w.Member("conflicts", r.conflicts);
  w.EndObject();
}

std::string SourceName(std::string_view sourceType, std::string_view instanceId) {
  std::string out = "migration:";
  out.append(sourceType);
  out.push_back(':');
  out.append(instanceId);
  return out;
}

base::Result<ApplyResult> Apply(const base::Context& ctx, graph::Store& store,
                                std::string_view runId, const Manifest& m,
                                const ApplyOptions& opts) {
  if (base::Error err = Validate(m)) return err;
  const std::string ownRun = RunID(m);
  if (!runId.empty() && (runId.size() != 32 || runId != ownRun)) {
    return base::Error::New("migration: run does not belong to manifest");
  }

  // Everything that needs no catalogue read.
  const std::string owner = SourceName(m.source.type, m.source.instanceId);
  const std::string now = base::FormatNineTime(ClockNow(opts.clock).UTC());
  const std::string provenance = applyRowID({"migration-provenance", ownRun});
  std::unordered_map<std::string_view, size_t> byKey;
  byKey.reserve(m.items.size());
  std::vector<ApplyItemPlan> plans;
  plans.reserve(m.items.size());
  for (size_t i = 0; i < m.items.size(); ++i) {
    byKey.emplace(m.items[i].key, i);
    plans.push_back(applyPlanItem(m, m.items[i]));
  }
  std::vector<ApplyCollectionPlan> collectionPlans;
  for (const Collection& c : m.collections) {
    collectionPlans.push_back(
        {applyRowID({m.source.type, m.source.instanceId, "collection", c.key}),
         "collection:" + c.key, TargetHash({CanonicalJSON(c)})});
  }

  ApplyResult result;
  result.runId = ownRun;
  using SteadyClock = std::chrono::steady_clock;
  SteadyClock::time_point lockStart{};
  int64_t rowsWritten = 0;
  base::Error err = store.RunExclusiveWriteTx(ctx, [&](base::sqlite::Tx& tx) -> base::Error {
    lockStart = SteadyClock::now();
    graph::ApplyTx w(ctx, tx);
    auto run = w.Run(ownRun);
    if (!run) return run.error();
    if (run->state == "applied") {
      result.alreadyApplied = true;
      return base::Error();
    }
    if (run->state != "previewed") {
      return base::Error::New(
          fmt::format("migration: run state {} is not applicable", base::ToJSON(run->state)));
    }
    if (run->sourceType != m.source.type || run->instanceId != m.source.instanceId ||
        run->snapshotHash != m.snapshotHash ||
        run->normalizerVersion != m.source.normalizerVersion ||
        run->targetProfileId != m.targetProfileId) {
      return base::Error::New("migration: persisted preview does not match manifest");
    }
    auto revision = w.Revision();
    if (!revision) return revision.error();
    if (*revision != run->graphRevision) {
      return base::Error::New("migration: graph changed after preview; run dry-run again");
    }
    auto profile = w.ProfileExists(m.targetProfileId);
    if (!profile) return profile.error();
    if (!*profile) return base::Error::New("migration: target profile does not exist");

    if (base::Error e = w.WidenPageCache(kApplyPageCacheKiB)) return e;
    std::vector<ApplyValidated> validated;
    std::unordered_map<std::string_view, size_t> entityOf;  // item key -> validated
    base::Error walkErr = w.ForEachAutomaticMatch(
        ownRun, m.source.type, m.source.instanceId, m.targetProfileId,
        [&](graph::ApplyMatchRow&& row) -> base::Error {
          auto it = byKey.find(row.sourceKey);
          if (it == byKey.end() || m.items[it->second].payloadHash != row.payloadHash ||
              m.items[it->second].userState.has_value() != row.hasUserState) {
            return base::Error::New("migration: staged item mismatch");
          }
          if (base::Error e = applyValidateTarget(row)) return e;
          entityOf.emplace(m.items[it->second].key, validated.size());
          validated.push_back({it->second, std::move(row)});
          return base::Error();
        });
    if (walkErr) return walkErr;

    if (base::Error e = w.InsertProvenance({.id = provenance,
                                            .source = owner,
                                            .analyzerVersion = m.source.adapterVersion,
                                            .now = now})) {
      return e;
    }
    auto ledger = w.AppliedFacts(m.source.type, m.source.instanceId);
    if (!ledger) return ledger.error();
    ApplyFacts facts(w, m, ownRun, owner, provenance, now, std::move(*ledger));

    // Claims and observations, entity by entity: the indexes of both
    // tables that lead with the entity then take their rows in order,
    // rather than all over a large catalogue. Each row stands on its own,
    // so the order changes nothing in what is written.
    std::vector<const ApplyValidated*> byEntity;
    byEntity.reserve(validated.size());
    for (const ApplyValidated& v : validated) byEntity.push_back(&v);
    std::stable_sort(byEntity.begin(), byEntity.end(),
                     [](const ApplyValidated* a, const ApplyValidated* b) {
                       return a->row.entityId < b->row.entityId;
                     });
    for (const ApplyValidated* vp : byEntity) {
      const ApplyValidated& v = *vp;
      const ApplyItemPlan& plan = plans[v.item];
      const std::string& entity = v.row.entityId;
      const double score = RuleScore(v.row.rule);
      for (const ApplyPair& p : plan.pairs) {
        const std::string claim = applyRowID({owner, "claim", entity, p.provider, p.value});
        if (base::Error e = w.InsertIdentityClaim({.id = claim,
                                                   .provider = p.provider,
                                                   .value = p.value,
                                                   .entityId = entity,
                                                   .source = owner,
                                                   .confidence = score,
                                                   .now = now})) {
          return e;
        }
        if (base::Error e = facts.record(p.identityFact, kApplyKindClaim, claim, p.valueHash)) {
          return e;
        }
        ++result.facts;
        const std::string obs = applyRowID({owner, "observation", entity, p.provider});
        if (base::Error e = w.UpsertTextObservation({.id = obs,
                                                     .entityId = entity,
                                                     .ns = "migration.external_id",
                                                     .key = p.provider,
                                                     .text = p.value,
                                                     .confidence = score,
                                                     .source = owner,
                                                     .provenanceId = provenance,
                                                     .analyzerVersion = m.source.adapterVersion,
                                                     .now = now})) {
          return e;
        }
        if (base::Error e =
                facts.record(p.observationFact, kApplyKindObservation, obs, p.valueHash)) {
          return e;
        }
      }
      for (const ApplyEditorial& ed : plan.editorial) {
        const std::string obs = applyRowID({owner, "editorial", entity, ed.field});
        if (base::Error e = w.UpsertTextObservation({.id = obs,
                                                     .entityId = entity,
                                                     .ns = "migration.editorial",
                                                     .key = std::string(ed.field),
                                                     .text = *ed.text,
                                                     .confidence = score,
                                                     .source = owner,
                                                     .provenanceId = provenance,
                                                     .analyzerVersion = m.source.adapterVersion,
                                                     .now = now})) {
          return e;
        }
        if (base::Error e = facts.record(ed.fact, kApplyKindObservation, obs, ed.valueHash)) {
          return e;
        }
      }
    }

    // Play state. The progress times this apply changed, by entity, so
    // that two items of one entity see each other's writes.
    std::unordered_map<std::string, std::optional<std::string>> progressNow;
    for (const ApplyValidated& v : validated) {
      const Item& item = m.items[v.item];
      if (!item.userState) continue;
      auto [it, first] = progressNow.try_emplace(v.row.entityId, v.row.progressUpdatedAt);
      auto conflict = applyUserState(w, m, ownRun, now, item, plans[v.item], v.row, it->second);
      if (!conflict) return conflict.error();
      ++result.userState;
      if (*conflict) ++result.conflicts;
    }

    // Collections.
    for (size_t c = 0; c < m.collections.size(); ++c) {
      const Collection& col = m.collections[c];
      const ApplyCollectionPlan& plan = collectionPlans[c];
      std::vector<std::string> entities;
      std::unordered_set<std::string_view> seen;
      bool resolved = true;
      for (const std::string& key : col.itemKeys) {
        auto it = entityOf.find(key);
        if (it == entityOf.end() || !seen.insert(validated[it->second].row.entityId).second) {
          resolved = false;
          break;
        }
        entities.push_back(validated[it->second].row.entityId);
      }
      if (!resolved) {
        ++result.conflicts;
        continue;
      }
      if (base::Error e = w.UpsertCollection(plan.id, col.name, owner, now)) return e;
      auto creator = w.CollectionCreator(plan.id);
      if (!creator) return creator.error();
      if (*creator != owner) {
        ++result.conflicts;
        continue;
      }
      if (base::Error e = w.ReplaceCollectionItems(plan.id, entities)) return e;
      if (base::Error e = facts.record(plan.fact, kApplyKindCollection, plan.id, plan.valueHash)) {
        return e;
      }
      ++result.collections;
    }

    if (base::Error e = facts.deleteReleasedTargets()) return e;
    if (base::Error e = w.RemoveStaleOverlay(m.source.type, m.source.instanceId, ownRun,
                                             m.targetProfileId, facts.staleFactKeys())) {
      return e;
    }
    if (base::Error e = w.MarkApplied(*run, applyCountsJSON(result), now)) return e;
    if (base::Error e = w.RestorePageCache()) return e;
    rowsWritten = w.rowsWritten();
    return base::Error();
  });
  if (opts.stats != nullptr && lockStart != SteadyClock::time_point{}) {
    opts.stats->lockSeconds = std::chrono::duration<double>(SteadyClock::now() - lockStart).count();
    opts.stats->rowsWritten = rowsWritten;
  }
  if (err) return err;
  if (result.alreadyApplied) {
    result = ApplyResult{.runId = ownRun, .alreadyApplied = true};
    return result;
  }
  auto state = store.migrationApply().RunState(ctx, ownRun);
  if (!state) return state.error();
  if (!*state || **state != "applied") {
    return base::Error::New("migration: post-apply verification failed");
  }
  return result;
}

}  // namespace orvane::migration
