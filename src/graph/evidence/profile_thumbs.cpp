// A profile's thumbs on entities, as the rankings that follow them read
// them: the latest row per entity of the profile's "agent.feedback"/"thumb"
// observations.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "core/household.h"
#include "graph/evidence/evidence.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

double ThumbTextValue(std::string_view text) {
  const std::string t = base::ToLowerSimple(base::TrimSpace(text));
  for (std::string_view up : {"+1", "up", "like", "liked", "thumb_up", "thumbs_up"}) {
    if (t == up) return 1;
  }
  for (std::string_view down : {"-1", "down", "dislike", "disliked", "thumb_down", "thumbs_down"}) {
    if (t == down) return -1;
  }
  return 0;
}

std::string_view profileThumbsSQL() {
  // The constant terms are spelled out so that the partial index of the
  // thumbs serves the read; only the profile's source and the limit vary.
  return "SELECT subject_id, num_value, text_value FROM ("
         "SELECT subject_id, num_value, text_value, created_at, id, "
         "ROW_NUMBER() OVER (PARTITION BY subject_id ORDER BY created_at DESC, id DESC) AS rn "
         "FROM observations INDEXED BY idx_obs_profile_thumbs WHERE subject_type='entity' "
         "AND namespace='agent.feedback' AND key='thumb' AND source=?) "
         "WHERE rn=1 ORDER BY created_at DESC, id DESC LIMIT ?";
}

base::Result<std::vector<ProfileThumb>> Evidence::ProfileThumbs(const base::Context& ctx,
                                                                std::string_view profileId,
                                                                int64_t limit) {
  std::vector<ProfileThumb> out;
  if (limit < 1) return out;
  std::string_view profile = base::TrimSpace(profileId);
  if (profile.empty()) profile = core::kDefaultProfileID;
  const std::string source = "profile:" + std::string(profile);
  Error err =
      store_.readDB().Query(ctx, profileThumbsSQL(), {source, limit}, [&](const sql::Row& row) {
        const std::optional<double> num = row.OptDouble(1);
        const double value = std::clamp(num ? *num : ThumbTextValue(row.TextView(2)), -1.0, 1.0);
        if (value != 0 && !std::isnan(value))
          out.push_back({.entityId = row.Text(0), .value = value});
        return Error();
      });
  if (err) return err;
  return out;
}

}  // namespace orvane::graph
