/*
 * Decides whether two film entities can be the same film, and uses that answer both to vet an
 * external identifier and to merge duplicates. Year and title are read from the entity, the title
 * is turned into one or two keys, and two films are compared key by key. The claim check runs that
 * comparison against the current holders of an identifier. The reconcile step runs the claim check
 * on the film's stored identifiers and passes the providers that got through to the merge, so
 * identifiers must be stored before it is called.
 */
#include "server/enrich/movie_identity.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "enrich/pipeline_helpers.h"
#include "enrich/provider_helpers.h"
#include "graph/catalog/catalog.h"
#include "graph/catalog/catalog_writer.h"
#include "graph/reads/entity_reads.h"
#include "graph/reports/reports.h"
#include "graph/scan/scan_writer.h"
#include "textnorm/textnorm.h"

namespace orvane::server::pipeline {

namespace {

using base::Error;
namespace sql = base::sqlite;

// A " (yyyy)" ending: blank, "(", four characters that read as a signed
// decimal integer, ")".
bool endsWithParenthesisedYear(std::string_view s) {
  // The ending takes 7 bytes: "Up (2009)" has 9, with the blank at index 2, "(" at 3, the digits
  // at 4 to 7 and ")" at 8.
  if (s.size() < 7) return false;
  const std::size_t n = s.size();
  if (s[n - 7] != ' ' || s[n - 6] != '(' || s[n - 1] != ')') return false;
  std::string_view inner = s.substr(n - 5, 4);
  if (inner.front() == '+' || inner.front() == '-') inner.remove_prefix(1);
  if (inner.empty()) return false;
  for (char c : inner) {
    // The cast matters because isdigit is undefined for negative values, which bytes of non-ASCII
    // text can be where char is signed.
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

int64_t movieIdentityYear(const core::Entity& film) {
  const int64_t year = enrich::attrInt(film.attrs, "year");
  return year > 0 ? year : 0;
}

std::string movieIdentityTitle(const core::Entity& film) {
  const std::string title = enrich::stringAttr(film.attrs, "title");
  if (!title.empty()) return title;
  std::string_view s = base::TrimSpace(film.canonicalName);
  // The brace part goes first, since the year is recognised only at the very end: "Alien (1979)
  // {Final Cut}" becomes "Alien (1979)" and then "Alien". A name that is just "(1979)" is too
  // short for the year test and stays whole.
  if (s.ends_with('}')) {
    const std::size_t brace = s.rfind(" {");
    if (brace != std::string_view::npos && brace > 0) s = base::TrimSpace(s.substr(0, brace));
  }
  if (endsWithParenthesisedYear(s)) s = base::TrimSpace(s.substr(0, s.size() - 7));
  return std::string(s);
}

std::vector<std::string> movieIdentityTitleNorms(std::string_view title) {
  std::string key = textnorm::Norm(title);
  if (key.empty()) return {};
  std::vector<std::string> out{key};
  for (std::string_view article : {"the ", "an ", "a "}) {
    if (!key.starts_with(article)) continue;
    if (key.size() > article.size()) {
      std::string rest(base::TrimSpace(std::string_view(key).substr(article.size())));
      if (!rest.empty()) out.push_back(std::move(rest));
    }
    // At most one article is dropped: the key "the a team" yields "a team" as its second key, not
    // "team" as well.
    break;
  }
  return out;
}

bool highCoverageMovieIdentityPrefix(std::string_view x, std::string_view y) {
  x = base::TrimSpace(x);
  y = base::TrimSpace(y);
  const std::string_view shorter = y.size() < x.size() ? y : x;
  const std::string_view longer = y.size() < x.size() ? x : y;
  if (shorter.empty()) return false;
  // Keys of equal length end here, so identical keys give false and callers must test equality
  // themselves. The length test also keeps the index in the next condition in range. The blank
  // makes the match stop at a word boundary: "the lord of the ring" is no prefix of "the lord of
  // the rings".
  if (longer.size() <= shorter.size() || !longer.starts_with(shorter) ||
      longer[shorter.size()] != ' ') {
    return false;
  }
  // Short prefixes say too little: "star wars" against "star wars a new hope" is refused with 2
  // words, while "the lord of the rings" has 5 and passes.
  return base::Fields(shorter).size() >= 4;
}

bool compatibleMovieIdentityTitles(const core::Entity& a, const core::Entity& b) {
  const int64_t ya = movieIdentityYear(a);
  const int64_t yb = movieIdentityYear(b);
  const bool bothYears = ya > 0 && yb > 0;
  // 1999 and 2000 go on to the title test; 1999 and 2001 are refused whatever the titles.
  if (bothYears && (ya < yb - 1 || ya > yb + 1)) return false;
  const std::vector<std::string> ka = movieIdentityTitleNorms(movieIdentityTitle(a));
  const std::vector<std::string> kb = movieIdentityTitleNorms(movieIdentityTitle(b));
  // A film whose title gives no key matches nothing, because both loops then have nothing to
  // compare.
  for (const std::string& x : ka) {
    for (const std::string& y : kb) {
      if (x == y) return true;
    }
  }
  // A longer title may be a sequel or another part, so the weaker prefix rule needs equal, known
  // years; 2003 against 2004, or a missing year, leaves only exact keys.
  if (!bothYears || ya != yb) return false;
  for (const std::string& x : ka) {
    for (const std::string& y : kb) {
      if (highCoverageMovieIdentityPrefix(x, y)) return true;
    }
  }
  return false;
}

bool movieIdentityGuarded(std::string_view provider) {
  const std::string p = enrich::normalizeProviderID(provider);
  return p == "imdb" || p == "tmdb";
}

base::Result<bool> movieIdentityClaimCompatibleTx(const base::Context& ctx, sql::Executor& db,
                                                  const core::Entity& film,
                                                  const core::ExternalID& id) {
  const std::string provider = enrich::normalizeProviderID(id.provider);
  if (provider != "imdb" && provider != "tmdb") return true;
  const std::string value = graph::Catalog::normalizeExternalIdentity(id.externalId);
  if (value.empty()) return true;
  auto holders = graph::Catalog::externalIDHoldersTx(ctx, db, provider, value, film.type, film.id);
  if (!holders) return holders.error();
  for (const std::string& holderId : *holders) {
    auto holder = graph::EntityReads::entityTx(ctx, db, holderId);
    if (!holder) return holder.error();
    if (!*holder) continue;  // gone since the query
    // One incompatible holder settles the answer, however many others agree.
    if (!compatibleMovieIdentityTitles(film, **holder)) return false;
  }
  return true;
}

Error reconcileCompatibleMovieExternalIdentitiesTx(const base::Context& ctx, graph::ScanWriter& w,
                                                   const core::Entity& film,
                                                   const DiagEventFunc& recordDiagEvent) {
  // The film and every entity the merge may remove: the writer forgets
  // what it remembered of their rows.
  std::vector<std::string> touched{film.id};
  int64_t merged = 0;
  // Inside the task an empty Error means carry on, also after a logged failure; a set one is kept
  // for an ended unit or a failed savepoint statement.
  Error err = w.RunInTask(ctx, touched, [&](sql::Tx& tx, graph::CatalogWriter&) -> Error {
    auto ids = graph::Catalog::externalIDsForTx(ctx, tx, film.id);
    if (!ids) {
      if (applyUnitEnded(ctx, ids.error())) return ids.error();
      base::Logf("movie identity list {}: {}", film.id, ids.error().message());
      return Error();
    }
    std::vector<std::string> accepted;
    for (const core::ExternalID& id : *ids) {
      const std::string provider = enrich::normalizeProviderID(id.provider);
      if (!movieIdentityGuarded(provider)) continue;
      if (std::find(accepted.begin(), accepted.end(), provider) != accepted.end()) continue;
      auto ok = movieIdentityClaimCompatibleTx(ctx, tx, film, id);
      if (!ok) {
        if (applyUnitEnded(ctx, ok.error())) return ok.error();
        base::Logf("movie identity reconcile check {}: {}", film.id, ok.error().message());
        continue;
      }
      if (*ok) accepted.push_back(provider);
    }
    if (accepted.empty()) return Error();
    // Holders are gathered before the merge, while the entities it may remove can still be found
    // by identifier. One sharing both identifiers is listed twice.
    for (const core::ExternalID& id : *ids) {
      const std::string provider = enrich::normalizeProviderID(id.provider);
      if (std::find(accepted.begin(), accepted.end(), provider) == accepted.end()) continue;
      auto holders =
          graph::Catalog::externalIDHoldersTx(ctx, tx, provider, id.externalId, film.type, film.id);
      if (holders) touched.insert(touched.end(), holders->begin(), holders->end());
    }
    // The merge stands or falls whole inside the unit.
    if (auto begun = tx.Exec(ctx, "SAVEPOINT movie_identity_merge"); !begun) return begun.error();
    graph::IdentityReconcileResult r =
        graph::Reports::reconcileEntityExternalIdentitiesTx(ctx, tx, film.id, accepted);
    if (r.err) {
      if (auto undone = tx.Exec(ctx, "ROLLBACK TO movie_identity_merge"); !undone) {
        return undone.error();
      }
      // ROLLBACK TO undoes the changes but leaves the savepoint open, so it must be released as
      // well.
      if (auto released = tx.Exec(ctx, "RELEASE movie_identity_merge"); !released) {
        return released.error();
      }
      if (applyUnitEnded(ctx, r.err)) return r.err;
      base::Logf("movie identity reconcile {}: {}", film.id, r.err.message());
      return Error();
    }
    if (auto released = tx.Exec(ctx, "RELEASE movie_identity_merge"); !released) {
      return released.error();
    }
    // Set only once the savepoint is released, so a merge that was rolled back leaves 0 and no
    // event is recorded below.
    merged = r.merged;
    return Error();
  });
  if (err) return applyUnitError(ctx, err);
  if (merged > 0) {
    base::JsonObject fields;
    fields["entity"] = film.id;
    fields["type"] = film.type;
    fields["merged"] = merged;
    fields["source"] = "external_id";
    recordApplyEvent(recordDiagEvent, "entity_identity_merge", std::move(fields));
  }
  return Error();
}

}  // namespace orvane::server::pipeline
