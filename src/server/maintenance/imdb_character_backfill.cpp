// The IMDb character backfill over the catalogue store.
#include "server/maintenance/imdb_character_backfill.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "enrich/provider.h"
#include "graph/artwork/artworks.h"
#include "graph/reports/reports.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "textnorm/textnorm.h"

namespace orvane::server::maintenance {

using base::Error;

namespace {

using Candidate = graph::Reports::IMDbCharacterCandidate;

// One entity whose credits gained characters, as the write will apply it.
struct CharacterUpdate {
  std::string entityID;
  std::string entityType;
  std::string canonicalName;
  std::vector<enrich::Credit> credits;
  // Credits filled over all identifiers of the entity; it reaches the totals only if the write
  // applies.
  int64_t filled = 0;
};

base::Result<std::vector<enrich::Credit>> decodeCredits(const Candidate& c) {
  auto parsed = base::ParseJson(c.creditsJSON);
  if (!parsed)
    return base::wrapf(parsed.error(), "decode credits for {}: {}", c.entityID,
                       parsed.error().message());
  std::vector<enrich::Credit> out;
  // A stored null counts as no credits, and the candidate is then skipped. Other values that are
  // not a list are an error, which ends the whole run.
  if (parsed->is_null()) return out;
  if (!parsed->is_array()) {
    return base::errorf("decode credits for {}: json: cannot decode credits from a non-list",
                        c.entityID);
  }
  for (const base::JsonValue& v : parsed->get_array()) {
    enrich::Credit credit;
    if (Error err = enrich::ReadJSON(v, credit)) {
      return base::wrapf(err, "decode credits for {}: {}", c.entityID, err.message());
    }
    out.push_back(std::move(credit));
  }
  return out;
}

// The characters the index gives its cast, by name key; a later credit of
// the same key wins.
std::map<std::string, std::string> indexCharacters(const std::vector<enrich::Credit>& credits) {
  std::map<std::string, std::string> out;
  for (const enrich::Credit& c : credits) {
    if (!actorCreditRole(c.role)) continue;
    const std::string_view character = base::TrimSpace(c.character);
    if (character.empty()) continue;
    std::string key = textnorm::LookupKey(c.name);
    // Names that normalise to nothing are left out, so a stored credit with such a name can never
    // find a character in fillCharacters.
    if (key.empty()) continue;
    out[std::move(key)] = std::string(character);
  }
  return out;
}

// Fills the blank characters of the acting credits whose name the index
// knows; answers how many it filled.
int64_t fillCharacters(std::vector<enrich::Credit>& credits,
                       const std::map<std::string, std::string>& characters) {
  if (characters.empty()) return 0;
  int64_t filled = 0;
  for (enrich::Credit& c : credits) {
    // A character already present is never overwritten. This also makes a repeated run harmless to
    // credits filled earlier.
    if (!actorCreditRole(c.role) || !base::TrimSpace(c.character).empty()) continue;
    auto it = characters.find(textnorm::LookupKey(c.name));
    if (it == characters.end()) continue;
    c.character = it->second;
    ++filled;
  }
  return filled;
}

// One pass over the candidates, page by page: look collects the changes of a page, write stores
// them, and only then is the next page read. It keeps references to all four arguments, which must
// outlive it.
class Run {
 public:
  Run(const base::Context& ctx, graph::Store& store, IMDbLookup& imdb,
      const IMDbCharacterBackfillOptions& opts)
      : ctx_(ctx), store_(store), imdb_(imdb), opts_(opts) {}

  Error run() {
    std::string afterEntity;
    std::string afterID;
    // Zero or a negative size falls back to 200, so a page size is at least 1 and the loop's end
    // test below works.
    const int64_t pageSize = opts_.pageSize > 0 ? opts_.pageSize : 200;
    while (true) {
      if (Error err = ctx_.Err()) return err;
      auto page = store_.reports().IMDbCharacterCandidates(ctx_, afterEntity, afterID, pageSize);
      if (!page) return page.error();
      std::vector<CharacterUpdate> updates;
      for (const Candidate& c : *page) {
        if (Error err = look(c, updates)) return err;
      }
      // Each page is written before the next is read, so a later failure leaves the earlier pages
      // in place.
      if (Error err = write(updates)) return err;
      // A lookup that a cancellation cut short reads as "no credits": the
      // run then did not see every candidate and must not count as done.
      if (Error err = ctx_.Err()) return err;
      // A short page is the last. With exactly 400 candidates at 200 a page, a third and empty
      // page ends the loop here, before back() could be called on it.
      if (static_cast<int64_t>(page->size()) < pageSize) return Error();
      // The cursor needs both parts: an entity can have several identifiers, and a page may end
      // between two of them.
      afterEntity = page->back().entityID;
      afterID = page->back().identifierID;
    }
  }

  const IMDbCharacterBackfill& counts() const { return counts_; }

 private:
  // The index lookup of one candidate; a change joins updates. A second
  // identifier of the same entity fills on top of the first one's change.
  Error look(const Candidate& c, std::vector<CharacterUpdate>& updates) {
    ++counts_.identified;
    // Only the last update is compared, which relies on the candidates of one entity being
    // neighbours. If its earlier identifier filled nothing, no update exists and the stored
    // credits are decoded again.
    const bool sameEntity = !updates.empty() && updates.back().entityID == c.entityID;
    std::vector<enrich::Credit> credits;
    if (sameEntity) {
      credits = updates.back().credits;
    } else {
      auto decoded = decodeCredits(c);
      if (!decoded) return decoded.error();
      credits = std::move(*decoded);
    }
    if (credits.empty()) return Error();
    const int64_t filled = fillCharacters(
        credits, indexCharacters(imdb_.Credits(ctx_, c.tconst, kIMDbCharacterCreditLimit)));
    // A failed or empty index lookup also lands here, since Credits reports no errors; the entity
    // is then left as it is.
    if (filled == 0) return Error();
    // Replaces the pending change instead of adding a second one: 2 credits filled by the first
    // identifier and 1 by the next become one update with filled at 3.
    if (sameEntity) {
      updates.back().credits = std::move(credits);
      updates.back().filled += filled;
      return Error();
    }
    updates.push_back(CharacterUpdate{.entityID = c.entityID,
                                      .entityType = c.entityType,
                                      .canonicalName = c.canonicalName,
                                      .credits = std::move(credits),
                                      .filled = filled});
    return Error();
  }

  // The updates, many to a take; each take stops adding once it held the
  // lock for the hold budget, and interactive writers go first between
  // takes.
  Error write(const std::vector<CharacterUpdate>& updates) {
    // Built before any transaction starts, so the conversion to JSON does not use up the time the
    // lock is held. attrs[i] belongs to updates[i].
    std::vector<std::map<std::string, base::JsonValue>> attrs;
    attrs.reserve(updates.size());
    for (const CharacterUpdate& u : updates) {
      auto credits = base::ParseJson(base::ToJSON(u.credits));
      if (!credits) return credits.error();
      attrs.push_back({{"credits", std::move(*credits)}});
    }
    graph::Artworks& artworks = store_.artworks();
    std::size_t next = 0;
    while (next < updates.size()) {
      if (next > 0) store_.YieldToInteractiveWriters(ctx_);
      if (Error err = ctx_.Err()) return err;
      std::vector<bool> applied;
      Error err = store_.RunExclusiveWriteTx(ctx_, [&](base::sqlite::Tx& tx) -> Error {
        // Emptied at the start of the body, so results from an earlier call of it could not be
        // counted twice.
        applied.clear();
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = next; i < updates.size(); ++i) {
          // The budget is not checked for the first update of a take, so every take moves forward.
          // Even a budget of zero ends: three updates then need three takes.
          if (i > next && std::chrono::steady_clock::now() - start >= opts_.holdBudget) break;
          const CharacterUpdate& u = updates[i];
          auto ok = artworks.updateEntityPresentationIfCurrentTx(ctx_, tx, u.entityID, u.entityType,
                                                                 u.canonicalName, "", &attrs[i]);
          if (!ok) {
            return base::wrapf(ok.error(), "update IMDb characters for {}: {}", u.entityID,
                               ok.error().message());
          }
          // A refused update is recorded too. That keeps applied[k] in line with updates[next + k]
          // and lets the loop move past it.
          applied.push_back(*ok);
        }
        return Error();
      });
      if (err) return err;
      // Counted only after the transaction has succeeded. With next at 5 and results true, false,
      // true, updated grows by 2, stamped by the filled of updates 5 and 7, and next becomes 8.
      for (std::size_t k = 0; k < applied.size(); ++k) {
        if (!applied[k]) continue;
        ++counts_.updated;
        counts_.stamped += updates[next + k].filled;
      }
      next += applied.size();
    }
    return Error();
  }

  const base::Context& ctx_;
  graph::Store& store_;
  IMDbLookup& imdb_;
  const IMDbCharacterBackfillOptions& opts_;
  IMDbCharacterBackfill counts_{};
};

}  // namespace

// Applied to the index's credits and to the stored ones alike. The whole role must match after
// trimming and lowercasing: " Actor " counts, "voice actor" does not.
bool actorCreditRole(std::string_view role) {
  const std::string r = base::AsciiLower(base::TrimSpace(role));
  return r == "cast" || r == "self" || r == "actor" || r == "actress";
}

IMDbCharacterBackfillRun backfillIMDbPrincipalCharacters(const base::Context& ctx,
                                                         graph::Store& store, IMDbLookup* imdb,
                                                         const IMDbCharacterBackfillOptions& opts) {
  IMDbCharacterBackfillRun out;
  // No marker is stored on this way out, so a later call with a ready dataset still does the work.
  if (imdb == nullptr || !imdb->Ready()) return out;
  auto done = store.settings().GetSetting(ctx, kIMDbCharacterBackfillKey);
  if (!done) {
    out.err = done.error();
    return out;
  }
  // Only the current version counts as done; any other stored value lets the backfill run again.
  if (*done == kIMDbCharacterBackfillVersion) return out;

  Run run(ctx, store, *imdb, opts);
  out.err = run.run();
  // Taken before the error check, so a run that failed midway still reports what its finished
  // takes wrote.
  out.counts = run.counts();
  if (out.err) return out;
  // The marker comes last, after a pass without errors. If storing it fails, the counts stand
  // beside the error and the next call goes over the candidates again, filling only what is still
  // blank.
  out.err = store.settings().SetSettings(
      ctx, {{std::string(kIMDbCharacterBackfillKey), std::string(kIMDbCharacterBackfillVersion)}});
  return out;
}

}  // namespace orvane::server::maintenance
