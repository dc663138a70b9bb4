// What the tests of the online job, its redundancy test and its gate
// share: identifier lists written as pairs and a job record built from a
// few fields.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/catalog.h"
#include "server/enrich/online_job.h"

namespace orvane::server::testing {

// Identifiers from (kind, value) pairs.
inline std::vector<core::ExternalID> ids(
    std::initializer_list<std::pair<const char*, const char*>> pairs) {
  std::vector<core::ExternalID> out;
  for (const auto& [kind, value] : pairs) out.push_back({.provider = kind, .externalId = value});
  return out;
}

struct JobShape {
  std::string type;
  std::vector<core::ExternalID> ids{};
  bool art = false;
  bool description = false;
  std::string title = "Harbour Lights";
  std::string mode = "music";
};

// A job of entity "e1" with the shape's type, identifiers, flags, title
// (also the canonical name) and mode.
inline pipeline::OnlineEnrichJob jobOf(const JobShape& s) {
  pipeline::OnlineEnrichJob job;
  job.entity.id = "e1";
  job.entity.type = s.type;
  job.entity.canonicalName = s.title;
  job.input.entityId = "e1";
  job.input.entityType = s.type;
  job.input.modeId = s.mode;
  job.input.title = s.title;
  job.input.externalIds = s.ids;
  job.hasArt = s.art;
  job.hasDescription = s.description;
  return job;
}

}  // namespace orvane::server::testing
