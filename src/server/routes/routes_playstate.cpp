// The favourites, continue and watched routes and the watched decoration of
// entity lists.
#include "server/routes/routes_playstate.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "graph/playstate/playstate.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "server/http/reply.h"
#include "server/kernel/services.h"
#include "server/routes/require_entity.h"

namespace orvane::server::routes {

using access::AccessPolicy;
using http::Request;
using http::ResponseWriter;

namespace {

// Serves the favourites, continue and watched requests and renders entity lists with the profile's
// watched state. The handlers run their checks first, then call the store for the active profile,
// and write the success answer last, so an error returned on the way never follows a half-written
// answer. The two list handlers ask for the access policy before they touch the store and filter
// what was read afterwards. The watched mark goes through decodeWatched, which keeps a missing
// value apart from a bad one. watchedListPayload stands apart from the handlers: it returns the
// JSON text, or the read's error, to its caller.
constexpr std::size_t kMaxWatchedBody = 4096;
constexpr int64_t kDefaultContinueLimit = 12;

// Whether the policy names at least one library it may view.
bool viewsSomeLibrary(const AccessPolicy& p) {
  return std::any_of(p.allowed.begin(), p.allowed.end(),
                     [](const auto& entry) { return entry.second; });
}

void writeFavorite(ResponseWriter& w, std::string_view entityId, bool favorite) {
  base::JsonWriter j;
  j.BeginObject();
  j.Member("entityId", entityId);
  j.Member("favorite", favorite);
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

// The watched member of at most 4096 body bytes, read as a stream decoder
// reads one value. nullopt when the body holds no watched (or null, or a
// body of null); a body that does not decode, is not an object or holds a
// watched that is not a boolean is an error with the reader's message.
base::Result<std::optional<bool>> decodeWatched(Request& r) {
  auto parsed = base::ParseJsonPrefix(r.Body(kMaxWatchedBody));
  if (!parsed) return parsed.error();
  // The null check comes before the object check, because a body of null would otherwise be
  // refused as "not an object" instead of counting as a body without the member.
  if (parsed->is_null()) return std::optional<bool>();
  if (!parsed->is_object()) return base::Error::New("json: request body is not an object");
  const base::JsonObject& body = parsed->get_object();
  auto it = body.find("watched");
  // Absent and null both give an empty optional, which setWatched answers with "watched required";
  // a value of another type goes on to ReadMember and comes back as its error.
  if (it == body.end() || it->value().is_null()) return std::optional<bool>();
  bool watched = false;
  if (base::Error err = base::ReadMember(body, "watched", watched)) return err;
  return std::optional<bool>(watched);
}

}  // namespace

int64_t listQueryNumber(std::string_view text, int64_t fallback) {
  if (text.empty()) return fallback;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    // With n at most 922337203685477579, n * 10 + 9 still fits in 64 bits; above that n is pinned
    // to the maximum. The pinned value stays above the bound, so further digits leave it there,
    // and the loop still runs on so that a later non-digit gives the fallback.
    n = n > (std::numeric_limits<int64_t>::max() - 9) / 10 ? std::numeric_limits<int64_t>::max()
                                                           : n * 10 + (c - '0');
  }
  return n;
}

// Wider than what setWatched accepts: a season or a show displays a state, but only a film or an
// episode can be marked.
bool carriesWatchedState(std::string_view entityType) {
  return entityType == "movies.movie" || entityType == "tv.episode" || entityType == "tv.season" ||
         entityType == "tv.show";
}

base::Result<std::string> watchedListPayload(graph::Store& store, const base::Context& ctx,
                                             std::string_view profileId,
                                             std::string_view entityType,
                                             const std::vector<core::Entity>& entities,
                                             const std::set<std::string>* artwork) {
  base::JsonWriter j;
  // An entity of a page takes a few hundred bytes.
  j.Reserve(64 + entities.size() * 640);
  j.BeginArray();
  // The one entityType decides for the whole list, not each entity's own type. An album within a
  // "movies.movie" list therefore also gets the three members, as false, 0, 0.
  const bool watchedType = carriesWatchedState(entityType);
  // Only a list that needs neither addition leaves here; an unwatched type with an artwork set
  // must still pass through the loop below to get hasArt.
  if (!watchedType && artwork == nullptr) {
    for (const auto& e : entities) j.Write(e);
    j.EndArray();
    return j.Take();
  }
  std::map<std::string, graph::WatchedState> states;
  if (watchedType) {
    std::vector<std::string> ids;
    ids.reserve(entities.size());
    for (const auto& e : entities) {
      // An entity without an id is left out of the lookup but not out of the list: the loop below
      // still writes it, with the default state.
      if (!e.id.empty()) ids.push_back(e.id);
    }
    auto read = store.playState().WatchedStates(ctx, profileId, ids);
    if (!read) return read.error();
    states = std::move(*read);
  }
  for (const auto& e : entities) {
    const std::string id(base::TrimSpace(e.id));
    // Every member of the entity as its own writer gives them, then the
    // state and the artwork flag: the record's closing brace gives way to
    // the members that follow.
    j.Write(e);
    j.ReopenObject();
    if (watchedType) {
      graph::WatchedState state;
      if (auto it = states.find(id); it != states.end()) state = it->second;
      j.Member("watched", state.watched);
      j.Member("watchedCount", state.watchedCount);
      j.Member("watchTotal", state.watchTotal);
    }
    if (artwork != nullptr) j.Member("hasArt", artwork->contains(id));
    j.EndObject();
  }
  j.EndArray();
  return j.Take();
}

// --- favourites ---

void PlayStateRoutes::listFavorites(ResponseWriter& w, Request& r) {
  auto policy = access_.requirePolicy(w, r);
  // requirePolicy has already written the refusal to w, so nothing more may be written here.
  if (!policy) return;
  if (store_ == nullptr) {
    writeErr(w, 500, kErrNotAvailable);
    return;
  }
  const std::string profile = active_.activeProfileID(r);
  auto items = store_->playState().Favorites(r.ctx, profile);
  if (!items) {
    writeErr(w, 500, items.error());
    return;
  }
  // A separate read, not derived from items: the two order favourites of the same instant
  // differently, so the positions in ids and items need not match.
  auto ids = store_->playState().FavoriteIDs(r.ctx, profile);
  if (!ids) {
    writeErr(w, 500, ids.error());
    return;
  }
  std::optional<std::vector<std::string>> shownIds = std::move(*ids);
  // A policy over every library skips this block, so its ids stay a list even when empty. The
  // emptiness test inside must look at the unfiltered ids, since after filtering an empty list
  // means that favourites exist but are hidden.
  if (!policy->All) {
    auto kept = access_.filterEntities(r.ctx, &*policy, std::move(*items));
    if (!kept) {
      writeErr(w, 500, kept.error());
      return;
    }
    *items = std::move(*kept);
    // A limited caller tells "nothing to filter" (null) from "nothing
    // visible" (an empty list).
    if (shownIds->empty() || !viewsSomeLibrary(*policy)) {
      shownIds.reset();
    } else {
      auto keptIds = access_.filterEntityIDs(r.ctx, &*policy, std::move(*shownIds));
      if (!keptIds) {
        writeErr(w, 500, keptIds.error());
        return;
      }
      shownIds = std::move(*keptIds);
    }
  }
  base::JsonWriter j;
  j.BeginObject();
  if (shownIds) {
    j.MemberArray("ids", *shownIds);
  } else {
    j.Key("ids");
    j.Null();
  }
  j.MemberArray("items", *items);
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

void PlayStateRoutes::addFavorite(ResponseWriter& w, Request& r) {
  const std::string entityId = r.PathValue("entityId");
  if (entityId.empty()) {
    writeErr(w, 400, "entityId required");
    return;
  }
  // On failure the answer is already written. Passing this line also means that store_ is not
  // null, which the call below relies on.
  if (!requireEntity(store_, w, r, entityId)) return;
  if (base::Error err =
          store_->playState().AddFavorite(r.ctx, active_.activeProfileID(r), entityId)) {
    writeErr(w, 500, err);
    return;
  }
  writeFavorite(w, entityId, true);
}

// Unlike addFavorite this does not look the entity up, so an id that is unknown or was no
// favourite still answers 200. Without requireEntity the null store has to be checked here.
void PlayStateRoutes::removeFavorite(ResponseWriter& w, Request& r) {
  const std::string entityId = r.PathValue("entityId");
  if (entityId.empty()) {
    writeErr(w, 400, "entityId required");
    return;
  }
  if (store_ == nullptr) {
    writeErr(w, 500, kErrNotAvailable);
    return;
  }
  if (base::Error err =
          store_->playState().RemoveFavorite(r.ctx, active_.activeProfileID(r), entityId)) {
    writeErr(w, 500, err);
    return;
  }
  writeFavorite(w, entityId, false);
}

// --- continue ---

void PlayStateRoutes::listContinue(ResponseWriter& w, Request& r) {
  auto policy = access_.requirePolicy(w, r);
  if (!policy) return;
  if (store_ == nullptr) {
    writeErr(w, 500, kErrNotAvailable);
    return;
  }
  const int64_t limit = listQueryNumber(r.QueryValue("limit"), kDefaultContinueLimit);
  auto items =
      store_->playState().ContinueWatchingForProfile(r.ctx, active_.activeProfileID(r), limit);
  if (!items) {
    writeErr(w, 500, items.error());
    return;
  }
  // Filtering follows the limit and nothing is refilled: with a limit of 5 and two hidden items, a
  // limited caller gets three.
  if (base::Error err = dropHiddenItems(access_, r.ctx, *policy, *items,
                                        [](const graph::ContinueItem& i) { return i.entityId; })) {
    writeErr(w, 500, err);
    return;
  }
  // Whether each card's picture exists (an episode shows its show's), so
  // that no card asks for one there is none of.
  std::vector<std::string> artIds;
  artIds.reserve(items->size());
  // artIds[n] belongs to items[n], and the loop that sets hasArt pairs them by index. The ids must
  // therefore be collected after the hidden items are dropped, and items must not be reordered or
  // shortened in between.
  for (const auto& i : *items) artIds.push_back(i.showId.empty() ? i.entityId : i.showId);
  auto withArt = store_->reads().EntityIDsWithArtwork(r.ctx, artIds);
  if (!withArt) {
    writeErr(w, 500, withArt.error());
    return;
  }
  for (size_t n = 0; n < items->size(); ++n) (*items)[n].hasArt = withArt->contains(artIds[n]);
  base::JsonWriter j;
  j.BeginObject();
  j.MemberArray("items", *items);
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

// --- watched ---

void PlayStateRoutes::setWatched(ResponseWriter& w, Request& r) {
  const std::string entityId = r.PathValue("id");
  if (entityId.empty()) {
    writeErr(w, 400, "entity id required");
    return;
  }
  // The body is checked before the entity, so a malformed body for an unknown id answers 400, not
  // 404.
  auto watched = decodeWatched(r);
  if (!watched) {
    writeErr(w, 400, watched.error());
    return;
  }
  // Three layers: the result tells whether decoding worked, the optional whether a value was
  // given, and the bool is the mark itself. Testing the bool here would refuse a valid "watched":
  // false.
  if (!*watched) {
    writeErr(w, 400, "watched required");
    return;
  }
  auto entity = requireEntity(store_, w, r, entityId);
  if (!entity) return;
  // Checked on the stored entity's type, so a season or a show is refused even though entity lists
  // show a watched state for it.
  if (entity->type != "movies.movie" && entity->type != "tv.episode") {
    writeErr(w, 400, "watched state is only supported for movies and TV episodes");
    return;
  }
  auto state =
      store_->playState().SetWatched(r.ctx, active_.activeProfileID(r), entityId, **watched);
  if (!state) {
    writeErr(w, 500, state.error());
    return;
  }
  base::JsonWriter j;
  j.BeginObject();
  j.Member("entityId", entityId);
  j.Member("watched", state->watched);
  j.Member("watchTotal", state->watchTotal);
  j.Member("watchedCount", state->watchedCount);
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

}  // namespace orvane::server::routes
