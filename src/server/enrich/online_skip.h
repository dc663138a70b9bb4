// Which music providers an online run need not ask: the identity they
// could supply is known and the entity lacks nothing else they serve, or
// the entity is an artist whose name is too ambiguous for a search by name;
// and which providers can be asked by exact lookup of a known identifier.
//
// Thread safety: pure functions and an immutable object; safe from any
// thread (the hook must be too).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "core/catalog.h"
#include "enrich/provider.h"
#include "server/enrich/online_job.h"

namespace orvane::server::pipeline {

inline constexpr std::string_view kSkipIdentityAlreadyResolved = "identity_already_resolved";
inline constexpr std::string_view kSkipAmbiguousArtistName = "ambiguous_artist_name";

// Whether the provider offers an exact lookup and the identifiers hold one
// of the kinds it looks up for the entity type.
bool musicProviderHasExactInput(std::string_view entityType, const enrich::Provider* provider,
                                const std::vector<core::ExternalID>& ids);

struct SkipDecision {
  bool skip = false;
  std::string reason{};  // empty when not skipped
};

class OnlineSkip {
 public:
  // How many artists of the MusicBrainz reference dataset share the name,
  // counted up to limit; nothing while the dataset is not open and ready.
  using ArtistCandidateCount =
      std::function<std::optional<int64_t>(const base::Context&, std::string_view name, int64_t limit)>;

  explicit OnlineSkip(ArtistCandidateCount count);

  // The skip decision for provider with the run's merged result so far
  // (null: none).
  SkipDecision skipRedundantOnlineProvider(const base::Context& ctx,
                                           const enrich::Provider* provider,
                                           const enrich::Result* merged,
                                           const OnlineEnrichJob& job) const;
  // Whether the job's artist name is ambiguous: more than one candidate in
  // the ready dataset, else a single word of fewer than 5 code points.
  bool ambiguousMusicArtistName(const base::Context& ctx, const OnlineEnrichJob& job) const;

 private:
  ArtistCandidateCount count_;
};

}  // namespace orvane::server::pipeline
