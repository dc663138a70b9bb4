// The entity detail endpoint over the store's detail read.
#include "server/routes/routes_entity_detail.h"

#include "server/routes/external_links.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "graph/artwork/artwork_records.h"
#include "graph/browse/browse_index.h"
#include "graph/browse/version_sets.h"
#include "graph/genres/genre_pages.h"
#include "graph/playstate/playstate.h"
#include "graph/reads/entity_reads.h"
#include "graph/reads/reads.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "server/access/access_policy.h"
#include "server/access/active_profile.h"
#include "server/enrich/genre_edges.h"
#include "server/routes/content_flags.h"
#include "server/routes/presentation.h"
#include "server/http/reply.h"
#include "server/routes/routes_settings.h"
#include "server/routes/routes_version_sets.h"
#include "server/routes/video_badges.h"

namespace orvane::server::routes {

using access::AccessPolicy;
using access::policyFromContext;
using http::baseName;
using http::Request;
using http::ResponseWriter;
using pipeline::truthy;

namespace {

constexpr std::string_view kNotFound = "not found";
constexpr std::string_view kNoStore = "graph store unavailable";

// The types whose answer carries the profile's watched mark.
bool hasWatchedMark(std::string_view type) {
  return type == "tv.show" || type == "tv.season" || type == "tv.episode" || type == "movies.movie";
}

// The types whose preferred file gets technical badges.
bool hasTechBadges(std::string_view type) { return type == "movies.movie" || type == "tv.episode"; }

// Everything the answer holds besides the detail read itself.
struct DetailAnswer {
  graph::EntityDetail detail;
  std::vector<graph::VersionSetDetail> versionSets;
  std::optional<bool> watched;
  VideoTechBadges badges;
  EntityPresentation presentation;
  bool truncated = false;
  // Which of the entity and its neighbours have artwork, so that a client
  // asks for their pictures only where there are some; absent when the
  // read failed.
  std::optional<std::set<std::string>> withArtwork;
  // A genre's totals, hero and subgenre cards, for a caller who sees every
  // library.
  std::optional<graph::GenreDetailExtras> genreExtras;
  bool genrePage = false;  // the detail is a genre's page
};

// The members in ascending order of name, as the answer's map gives them.
void WriteJSON(base::JsonWriter& w, const DetailAnswer& a) {
  const graph::EntityDetail& d = a.detail;
  w.BeginObject();
  // A genre's page names no artwork, identifiers or chapters it lacks:
  // null, as its read gives none.
  const bool genre = a.genrePage;
  w.Key("artwork");
  if (genre && d.artwork.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& art : d.artwork) graph::WriteJSONForClient(w, art);
    w.EndArray();
  }
  if (genre) {
    w.Member("chapters", d.chapters);
  } else {
    w.MemberArray("chapters", d.chapters);
  }
  w.Member("entity", d.entity);
  if (genre) {
    w.Member("externalIds", d.externalIds);
  } else {
    w.MemberArray("externalIds", d.externalIds);
  }
  w.Member("favorite", d.favorite);
  w.Member("file", d.file);
  w.MemberArray("files", d.files);
  if (a.genreExtras) w.Member("genreExtras", *a.genreExtras);
  w.MemberArray("incoming", d.incoming);
  if (d.lyrics) {
    w.Key("lyrics");
    w.BeginObject();
    w.Member("lrcText", d.lyrics->lrcText);
    w.Member("offsetMs", d.lyrics->offsetMs);
    w.Member("plainText", d.lyrics->plainText);
    w.Member("provider", d.lyrics->provider);
    w.EndObject();
  }
  w.MemberArray("outgoing", d.outgoing);
  w.Member("presentation", a.presentation);
  w.MemberArray("relationships", d.relationships);
  if (a.badges.runtimeSec > 0) w.Member("runtimeSec", a.badges.runtimeSec);
  w.MemberOmitEmpty("techBadges", a.badges.badges);
  if (a.truncated) w.Member("truncated", true);
  w.MemberArray("versionSets", a.versionSets);
  if (a.watched) w.Member("watched", *a.watched);
  if (a.withArtwork) {
    w.MemberArray("withArtwork",
                  std::vector<std::string>(a.withArtwork->begin(), a.withArtwork->end()));
  }
  w.EndObject();
}

// About as many bytes as the answer takes, a little more rather than less:
// a few hundred for each entity, file and relationship it holds.
std::size_t answerBytes(const DetailAnswer& a) {
  const graph::EntityDetail& d = a.detail;
  std::size_t records = 1 + d.outgoing.size() + d.incoming.size() + d.files.size() +
                        d.artwork.size() + d.externalIds.size() + d.chapters.size();
  for (const auto& set : a.versionSets) records += 1 + set.members.size();
  std::size_t bytes = 2048 + records * 640 + d.relationships.size() * 384;
  if (d.lyrics) bytes += d.lyrics->lrcText.size() + d.lyrics->plainText.size();
  if (a.genreExtras) bytes += 128 + a.genreExtras->subgenres.size() * 160;
  return bytes;
}

// Keeps the relationships whose other end is the entity itself or one of
// the neighbours kept. The other end is toEntityId, or fromEntityId when
// the relationship ends at the entity (so a loop on the entity stays).
void keepRelationshipsOfKeptEnds(graph::EntityDetail& d) {
  std::unordered_set<std::string> kept;
  kept.insert(d.entity.id);
  for (const auto* list : {&d.outgoing, &d.incoming}) {
    for (const auto& e : *list) kept.insert(e.id);
  }
  std::erase_if(d.relationships, [&](const core::EntityRelation& rel) {
    const core::Relationship& r = rel.relationship;
    const std::string& other = r.toEntityId == d.entity.id ? r.fromEntityId : r.toEntityId;
    return !kept.contains(other);
  });
}

// Cuts a neighbour list at the answer's bound; true when it was cut.
bool cutNeighbours(std::vector<core::Entity>& list) {
  if (list.size() <= kMaxDetailNeighbours) return false;
  list.resize(kMaxDetailNeighbours);
  return true;
}

// A file as a restricted caller sees it: no uri, the file name as path.
void redactFile(core::File& f) {
  f.uri.clear();
  f.path = baseName(f.path);
}

base::Time systemLocalNow() { return base::InZone(base::Time::Now(), base::LocalZone()); }

}  // namespace

EntityDetailRoutes::EntityDetailRoutes(Services s)
    : store_(s.store),
      access_(*s.access),
      profiles_(*s.profiles),
      now_(s.now ? std::move(s.now) : DetailClock(systemLocalNow)),
      genreTaxonomy_(std::move(s.genreTaxonomy)) {}

bool EntityDetailRoutes::showsHiddenVersions(const base::Context& ctx) {
  const uint64_t generation = store_->WriteGeneration();
  const uint64_t seen = showHidden_.load(std::memory_order_acquire);
  if ((seen >> 1) == generation + 1) return (seen & 1) != 0;
  auto value = store_->settings().GetSetting(ctx, "show_hidden_tracks_albums");
  // A failed read answers as showHiddenTracksAndAlbums does, unkept.
  if (!value) return false;
  const bool shown = truthy(*value);
  showHidden_.store(((generation + 1) << 1) | (shown ? 1 : 0), std::memory_order_release);
  return shown;
}

void EntityDetailRoutes::getEntity(ResponseWriter& w, Request& r) {
  const std::string id = r.PathValue("id");
  std::shared_ptr<const AccessPolicy> policy = policyFromContext(r.ctx);
  if (!policy) {
    auto checked = access_.requireEntityAccess(w, r, id);
    if (!checked) return;
    policy = std::make_shared<const AccessPolicy>(std::move(*checked));
  }
  if (store_ == nullptr) {
    writeErr(w, 503, kNoStore);
    return;
  }
  const base::Context& ctx = r.ctx;
  const std::string profileId = profiles_.activeProfileID(r);

  const bool restricted = !policy->All;
  // A caller who sees every library gets the neighbours folded into their
  // version primaries (unless hidden versions are shown) and cut at the
  // bound by the read itself, which then reads no further than the bound.
  graph::DetailNeighbours shape;
  if (!restricted) {
    shape.collapseVersions = !showsHiddenVersions(ctx);
    shape.limit = kMaxDetailNeighbours;
  }

  DetailAnswer answer;
  graph::EntityDetail& d = answer.detail;
  bool neighboursChanged = false;
  // A genre (of any mode) has a page of its own: its parent and child
  // genres, its first albums and artists, and the extras. A failed type
  // read falls back to the ordinary read.
  auto type = store_->genrePages().EntityType(ctx, id);
  if (type && type->ends_with(".genre")) {
    auto page = store_->genrePages().GenreDetail(ctx, id, profileId);
    if (!page) {
      writeErr(w, 500, page.error());
      return;
    }
    if (!page->has_value()) {
      writeErr(w, 404, kNotFound);
      return;
    }
    d = std::move((*page)->detail);
    answer.genrePage = true;
    // The totals and cards count every library: only for a caller who
    // sees them all.
    if (!restricted) answer.genreExtras = std::move((*page)->extras);
    if (shape.collapseVersions) {
      for (auto* list : {&d.outgoing, &d.incoming}) {
        auto folded = store_->browse().CollapseVersionEntities(ctx, *list);
        if (!folded) {
          writeErr(w, 500, folded.error());
          return;
        }
        *list = std::move(*folded);
      }
      neighboursChanged = true;
    }
  } else {
    auto read = store_->reads().EntityDetailWithin(ctx, id, profileId, shape);
    if (!read) {
      writeErr(w, 500, read.error());
      return;
    }
    if (!read->has_value()) {
      writeErr(w, 404, kNotFound);
      return;
    }
    d = std::move((*read)->detail);
    answer.truncated = (*read)->truncated;
  }

  if (restricted) {
    // The neighbours on both sides in one lookup, each list in its order.
    std::vector<std::string> neighbourIds;
    neighbourIds.reserve(d.outgoing.size() + d.incoming.size());
    for (const auto* list : {&d.outgoing, &d.incoming}) {
      for (const auto& e : *list) neighbourIds.push_back(e.id);
    }
    auto visible = access_.policyKeepSet(ctx, policy.get(), neighbourIds);
    if (!visible) {
      writeErr(w, 500, visible.error());
      return;
    }
    for (auto* list : {&d.outgoing, &d.incoming}) {
      std::erase_if(*list, [&](const core::Entity& e) { return !(*visible)(e.id); });
    }
    neighboursChanged = true;

    std::set<std::string> keptFiles;
    std::erase_if(d.files, [&](const graph::EntityFileLink& link) {
      return !policy->AllowsLibrary(link.libraryId);
    });
    for (auto& link : d.files) {
      link.selected = false;
      keptFiles.insert(link.id);
    }
    const std::map<std::string, bool> allowed(policy->allowed.begin(), policy->allowed.end());
    auto chosen = store_->reads().FileForEntityInLibraries(ctx, id, &allowed);
    if (chosen) {
      for (auto& link : d.files) link.selected = link.id == chosen->id;
      d.file = std::move(*chosen);
    } else if (base::Is(chosen.error(), base::sqlite::kErrNoRows)) {
      d.file.reset();
    } else {
      writeErr(w, 500, chosen.error());
      return;
    }
    std::erase_if(d.chapters,
                  [&](const core::FileChapter& c) { return !keptFiles.contains(c.fileId); });
    if (d.lyrics && !d.lyrics->fileId.empty() && !keptFiles.contains(d.lyrics->fileId)) {
      d.lyrics.reset();
    }
    if (d.file) redactFile(*d.file);
    for (auto& link : d.files) redactFile(link);
  }
  const bool cutOut = cutNeighbours(d.outgoing);
  const bool cutIn = cutNeighbours(d.incoming);
  const bool cut = cutOut || cutIn;
  answer.truncated = answer.truncated || cut;
  if (neighboursChanged || cut) keepRelationshipsOfKeptEnds(d);

  pipeline::ensureGenreEdges(&d, genreTaxonomy_);
  ensureExternalLinks(&d);
  decorateEntityDetailContent(ctx, store_, d, &contentCounts_);

  auto sets = store_->browse().VersionSetsForEntity(ctx, id);
  if (!sets) {
    writeErr(w, 500, sets.error());
    return;
  }
  answer.versionSets = std::move(*sets);
  if (restricted) {
    std::vector<std::string> memberIds;
    for (const auto& set : answer.versionSets) {
      for (const auto& m : set.members) memberIds.push_back(m.entity.id);
    }
    auto visible = access_.policyKeepSet(ctx, policy.get(), memberIds);
    if (!visible) {
      writeErr(w, 500, visible.error());
      return;
    }
    for (auto& set : answer.versionSets) {
      std::erase_if(set.members, [&](const graph::VersionMemberDetail& m) {
        return !(*visible)(m.entity.id) || (m.file && !policy->AllowsLibrary(m.file->libraryId));
      });
      for (auto& m : set.members) {
        if (m.file) redactFile(*m.file);
      }
    }
    std::erase_if(answer.versionSets,
                  [](const graph::VersionSetDetail& set) { return set.members.empty(); });
  }

  if (hasWatchedMark(d.entity.type)) {
    auto states = store_->playState().WatchedStates(ctx, profileId, {d.entity.id});
    if (states) {
      auto it = states->find(d.entity.id);
      answer.watched = it != states->end() && it->second.watched;
    }
  }
  if (d.file && hasTechBadges(d.entity.type)) {
    answer.badges = videoTechBadges(ctx, store_, d.file->id);
  }
  // One read over the answer's own rows (the entity and its neighbours, at
  // most the bound on each side); a nicety, so a failed read leaves it out.
  std::vector<std::string> answerIds{d.entity.id};
  for (const auto* list : {&d.outgoing, &d.incoming}) {
    for (const auto& e : *list) answerIds.push_back(e.id);
  }
  if (auto art = store_->reads().EntityIDsWithArtwork(ctx, answerIds)) {
    answer.withArtwork = std::move(*art);
  }
  answer.presentation =
      buildEntityPresentation(d.outgoing, d.incoming, d.relationships, answer.badges.runtimeSec,
                              d.entity, now_().ToCivil().year);
  writeJSON(w, 200, answer, answerBytes(answer));
}

}  // namespace orvane::server::routes
