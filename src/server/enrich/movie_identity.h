// Film identity: films are identified, and folded together, by their IMDb
// and TMDB identifiers, so a wrong match by a provider would merge two
// different films. The title guard lets a film take such an identifier
// only when every other film that already holds it is compatible with it:
// years at most one apart (a film without a year never refuses) and title
// keys that agree, exactly or, with the same year on both sides, by a long
// common prefix. After its identifiers are stored, the other films that
// share one of the film's identifiers that still pass the guard are merged
// into it.
//
// Thread safety: the title rules are pure; the operations run on the apply
// unit's transaction or writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "core/catalog.h"
#include "server/enrich/apply_unit.h"

namespace orvane::graph {
class ScanWriter;
}

namespace orvane::server::pipeline {

// The film's year: its attribute "year" as a whole number (a fraction cut
// toward zero); 0 when it has none or it is not above 0.
int64_t movieIdentityYear(const core::Entity& film);

// The title a film is matched by: its attribute "title" trimmed when not
// blank; else its canonical name without a trailing " {...}" and then
// without a trailing " (yyyy)".
std::string movieIdentityTitle(const core::Entity& film);

// The matching keys of a title: its Norm key, and when that begins with
// "the ", "an " or "a " (the first that fits) the rest after that article;
// empty when the key is empty.
std::vector<std::string> movieIdentityTitleNorms(std::string_view title);

// True when the longer of two keys (trimmed) begins with the shorter, not
// empty, followed by a blank, and the shorter has at least 4 words.
bool highCoverageMovieIdentityPrefix(std::string_view x, std::string_view y);

// Whether two films may be one: their years (when both known) at most one
// apart, and a title key of one equal to one of the other, or, with the
// same known year, in the prefix relation above.
bool compatibleMovieIdentityTitles(const core::Entity& a, const core::Entity& b);

// True for the providers the title guard covers ("imdb", "tmdb"; trimmed,
// any case).
bool movieIdentityGuarded(std::string_view provider);

// Whether film may hold id, read on db (the unit's transaction): yes for
// another provider or a blank value; otherwise no as soon as another
// entity of the film's type holding the value (NUL and white space trimmed)
// under that provider is incompatible with it. Holders that no longer exist
// are passed over. Errors: the reads'.
base::Result<bool> movieIdentityClaimCompatibleTx(const base::Context& ctx,
                                                  base::sqlite::Executor& db,
                                                  const core::Entity& film,
                                                  const core::ExternalID& id);

// Merges into film the other films that hold one of its identifiers of the
// providers whose identifier passes the guard (editions kept apart), in the
// unit's task, and records "entity_identity_merge" when any was merged.
// Failures are logged and end the merge; the error is only that the unit
// itself ended.
base::Error reconcileCompatibleMovieExternalIdentitiesTx(const base::Context& ctx,
                                                         graph::ScanWriter& w,
                                                         const core::Entity& film,
                                                         const DiagEventFunc& recordDiagEvent);

}  // namespace orvane::server::pipeline
