// The home rail, recent artist, listening and recommendation routes.
#include "server/routes/routes_home_rails.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "server/http/reply.h"
#include "server/routes/home_query.h"

namespace orvane::server::routes {

using http::Request;
using http::ResponseWriter;

namespace {

// Named after the file: the unity build compiles its neighbours with it.
constexpr std::string_view kHomeRailsNoStore = "store unavailable";
// The on-this-day rail's length and the played window of the most played
// rail, as the route asks them.
constexpr int64_t kOnThisDayLimit = 12;
constexpr int64_t kMostPlayedDays = 30;
constexpr int64_t kListeningLimit = 8;

using Rail = std::vector<graph::PlayedRailItem>;

// The pointer aims into the item, so it holds only until that item is moved from or destroyed.
const std::string* railId(const graph::PlayedRailItem& item) { return &item.entity.id; }
// An entry without an entity gives null. markArtwork then leaves it unmarked, and scoped drops it
// for a limited caller.
const std::string* statId(const graph::ListeningStatEntry& e) {
  return e.entity ? &e.entity->id : nullptr;
}
const std::string* recommendedId(const graph::RecommendedArtist& a) { return &a.entity.id; }

// Marks each item whose entity is known with whether it has artwork (one
// question for the list); a failed question leaves the marks unset, and the
// client then asks for the pictures as before. Answers the ids with artwork.
template <typename T, typename IdOf>
std::set<std::string> markArtwork(const base::Context& ctx, graph::Store& store,
                                  std::vector<T>& items, IdOf idOf) {
  std::vector<std::string> ids;
  for (const T& item : items) {
    if (const std::string* id = idOf(item); id != nullptr && !id->empty()) ids.push_back(*id);
  }
  // With no ids the store is not asked. The empty set returned here looks the same to withArtwork
  // as "none has artwork", so the rail stays whole.
  if (ids.empty()) return {};
  auto art = store.reads().EntityIDsWithArtwork(ctx, ids);
  if (!art) return {};
  for (T& item : items) {
    // The id is asked for again because ids skips items without one, so its positions need not
    // match those of items.
    const std::string* id = idOf(item);
    if (id != nullptr && !id->empty()) item.hasArt = art->contains(*id);
  }
  // art is a Result, so a plain return of *art would copy the set.
  return std::move(*art);
}

// The items whose entity has artwork, in order, each marked; the rail whole
// when whole is set, when none has, or when the question fails.
Rail withArtwork(const base::Context& ctx, graph::Store& store, Rail rail, bool whole) {
  const std::set<std::string> art = markArtwork(ctx, store, rail, railId);
  // The marks are set before this return, so a rail kept whole still says per item what was
  // learned. Filtering comes after the read's limit and nothing refills the rail: a read of 3
  // items with one lacking artwork leaves 2.
  if (whole || art.empty()) return rail;
  Rail kept;
  for (auto& item : rail) {
    if (art.contains(item.entity.id)) kept.push_back(std::move(item));
  }
  return kept;
}

// The items of one list the policy lets the caller see, in order; idOf
// gives an item's entity id (empty: dropped).
template <typename T, typename IdOf>
base::Result<std::vector<T>> scoped(const base::Context& ctx, const access::AccessControl& access,
                                    const access::AccessPolicy& policy, std::vector<T> items,
                                    IdOf idOf) {
  // A caller of every library keeps even items without an id, which the loop below would drop.
  if (policy.All || items.empty()) return items;
  std::vector<std::string> ids;
  for (const T& item : items) {
    if (const std::string* id = idOf(item); id != nullptr && !id->empty()) ids.push_back(*id);
  }
  auto keep = access.policyKeepSet(ctx, &policy, ids);
  // A failed lookup fails the whole list; the unscoped items are never returned in its place.
  if (!keep) return keep.error();
  std::vector<T> out;
  for (T& item : items) {
    const std::string* id = idOf(item);
    // The check comes before the move because id points into the item being moved.
    if (id != nullptr && !id->empty() && (*keep)(*id)) out.push_back(std::move(item));
  }
  return out;
}

// 200 {"items": [...]}.
template <typename T>
void answerItems(ResponseWriter& w, const std::vector<T>& items) {
  base::JsonWriter j;
  j.BeginObject();
  j.MemberArray("items", items);
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

}  // namespace

// access and rails are dereferenced here and so must not be null, while store stays a pointer that
// admit tests on each request. An empty background falls back to base::Context::Background.
HomeRailRoutes::HomeRailRoutes(Services s)
    : store_(s.store),
      access_(*s.access),
      rails_(*s.rails),
      background_(s.background ? std::move(s.background)
                               : std::function<base::Context()>(base::Context::Background)) {}

// Gives the caller's policy, or nullopt once the reply has been written, in which case the handler
// must return without writing more. Handlers dereference store_ only after this has succeeded.
std::optional<access::AccessPolicy> HomeRailRoutes::admit(ResponseWriter& w,
                                                          const Request& r) const {
  auto policy = access_.requirePolicy(w, r);
  if (!policy) return std::nullopt;
  // Asked after the policy, so a refused caller gets the access answer and not the 503.
  if (store_ == nullptr) {
    writeErr(w, 503, kHomeRailsNoStore);
    return std::nullopt;
  }
  return policy;
}

// Looks for a copy made from this very answer object, and otherwise makes one and keeps it. The
// lock is not held while scope runs, so a slow policy lookup does not block other callers. Two
// requests may then both build the same copy; the later one replaces the earlier, and each returns
// its own.
template <typename T, typename Scope>
base::Result<std::shared_ptr<const T>> HomeRailRoutes::scopedCopy(
    const std::string& key, std::shared_ptr<const T> answer, const access::AccessPolicy& policy,
    Scope scope) {
  if (policy.All) return answer;
  // The copy's key: the answer's and the libraries the caller may view.
  std::string copyKey = key + "\n";
  // For the key "RecentlyPlayedArtists 18" and a caller who may view only libA, the copy's key is
  // "RecentlyPlayedArtists 18", a newline, then "libA,". A caller with no viewable library ends at
  // the newline, and so has a key of its own.
  for (const auto& [library, viewable] : policy.allowed) {
    if (viewable) copyKey += library + ",";
  }
  {
    std::lock_guard lock(copiesMu_);
    auto it = copies_.find(copyKey);
    // Identity of the answer object is the freshness test: a copy made from another answer under
    // the same key is a miss. The entry holds its answer alive, so that address cannot be reused
    // by a newer one.
    if (it != copies_.end() && it->second.answer == answer) {
      // The cast back from void is sound because the entry was stored with this same answer
      // object, whose type is T.
      return std::static_pointer_cast<const T>(it->second.copy);
    }
  }
  base::Result<T> made = scope(*answer);
  if (!made) return made.error();
  auto copy = std::make_shared<const T>(std::move(*made));
  std::lock_guard lock(copiesMu_);
  // second is true only for a new key. A replaced copy keeps its old place in copyOrder_, so each
  // key stands there once and both containers hold the same keys.
  if (copies_.insert_or_assign(copyKey, ScopedCopy{answer, copy}).second) {
    copyOrder_.push_back(copyKey);
    // The key first inserted longest ago goes first, however recently it was used. A request still
    // writing an erased copy keeps it alive through its own shared_ptr.
    while (copyOrder_.size() > kScopedCopies) {
      copies_.erase(copyOrder_.front());
      copyOrder_.pop_front();
    }
  }
  return copy;
}

void HomeRailRoutes::homeRails(ResponseWriter& w, Request& r) {
  auto policy = admit(w, r);
  if (!policy) return;
  // The number, not the query text, goes into the keys, so limit=05 and limit=5 share one kept
  // rail.
  const int64_t limit = homeQueryNumber(r, "limit", 18);
  const HomeModeFilter mode = homeModeFilter(r.QueryValue("mode"));
  // `all` with a value keeps every item; absent or empty, the rails keep
  // the items with artwork.
  const bool whole = !r.QueryValue("all").empty();
  // The cached read may run after this handler has returned, so its closure captures the store
  // itself and copies of the other values, never r, w or this.
  graph::Store& store = *store_;
  const auto background = background_;
  // Each rail's key names its read, its arguments and the artwork filter.
  const auto rail = [&](const std::string& key,
                        std::function<base::Result<Rail>(const base::Context&)> read)
      -> base::Result<std::shared_ptr<const Rail>> {
    return rails_.Get<Rail>(
        key, [&store, background, whole, read = std::move(read)]() -> base::Result<Rail> {
          // The context is asked for on each run, as a recompute can outlive the request that
          // first caused the read.
          const base::Context ctx = background();
          auto got = read(ctx);
          if (!got) return got;
          return withArtwork(ctx, store, std::move(*got), whole);
        });
  };
  // What is kept is the filtered rail. Without this suffix, a request with `all` could be served
  // the rail cut down to items with artwork.
  const std::string filter = whole ? " all" : " art";
  const auto none = std::make_shared<const Rail>();
  // Index 0 is recent plays, 1 on this day, 2 most played. An empty key means the rail was not
  // read, and the loop below then passes the empty list on without scoping. With the artwork
  // filter the middle key is "OnThisDayAdded 12 art".
  std::string keys[3] = {"", fmt::format("OnThisDayAdded {}{}", kOnThisDayLimit, filter), ""};
  base::Result<std::shared_ptr<const Rail>> got[3] = {none, none, none};
  // A mode that matches nothing empties only the two played rails; the on-this-day read takes no
  // mode and still runs.
  if (!mode.matchesNothing) {
    keys[0] = fmt::format("RecentlyPlayed {} {}{}", mode.prefix, limit, filter);
    got[0] = rail(keys[0], [&store, prefix = mode.prefix, limit](const base::Context& ctx) {
      return store.reads().RecentlyPlayed(ctx, prefix, limit);
    });
  }
  got[1] = rail(keys[1], [&store](const base::Context& ctx) {
    return store.reads().OnThisDayAdded(ctx, kOnThisDayLimit);
  });
  if (!mode.matchesNothing) {
    keys[2] = fmt::format("MostPlayed {} {} {}{}", mode.prefix, kMostPlayedDays, limit, filter);
    got[2] = rail(keys[2], [&store, prefix = mode.prefix, limit](const base::Context& ctx) {
      return store.reads().MostPlayed(ctx, prefix, kMostPlayedDays, limit);
    });
  }
  std::shared_ptr<const Rail> lists[3];
  // All three rails are checked and scoped before any output, so an error can still answer 500.
  for (int i = 0; i < 3; ++i) {
    if (!got[i]) {
      writeErr(w, 500, got[i].error());
      return;
    }
    auto kept = keys[i].empty() ? base::Result<std::shared_ptr<const Rail>>(*got[i])
                                : scopedCopy(keys[i], *got[i], *policy, [&](const Rail& all) {
                                    // Scoping runs within the request, hence on r.ctx. scoped
                                    // takes its items by value, so the rail shared through the
                                    // cache is copied and never altered.
                                    return scoped(r.ctx, access_, *policy, all, railId);
                                  });
    if (!kept) {
      writeErr(w, 500, kept.error());
      return;
    }
    lists[i] = std::move(*kept);
  }
  base::JsonWriter j;
  j.BeginObject();
  j.MemberArray("recentPlays", *lists[0]);
  j.MemberArray("onThisDay", *lists[1]);
  j.MemberArray("mostPlayed", *lists[2]);
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

void HomeRailRoutes::recentArtists(ResponseWriter& w, Request& r) {
  auto policy = admit(w, r);
  if (!policy) return;
  const int64_t limit = homeQueryNumber(r, "limit", 18);
  graph::Store& store = *store_;
  const std::string key = fmt::format("RecentlyPlayedArtists {}", limit);
  auto got =
      rails_.Get<Rail>(key, [&store, background = background_, limit]() -> base::Result<Rail> {
        const base::Context ctx = background();
        auto got = store.reads().RecentlyPlayedArtists(ctx, limit);
        // Only the marks are wanted here: artists without artwork stay in the list, so the key
        // needs no filter suffix.
        if (got) markArtwork(ctx, store, *got, railId);
        return got;
      });
  if (!got) {
    writeErr(w, 500, got.error());
    return;
  }
  auto items = scopedCopy(key, *got, *policy, [&](const Rail& all) {
    return scoped(r.ctx, access_, *policy, all, railId);
  });
  if (!items) {
    writeErr(w, 500, items.error());
    return;
  }
  answerItems(w, **items);
}

void HomeRailRoutes::listeningStats(ResponseWriter& w, Request& r) {
  auto policy = admit(w, r);
  if (!policy) return;
  const int64_t days = homeQueryNumber(r, "days", 7);
  graph::Store& store = *store_;
  // The default request gives "ListeningStats 7 8".
  const std::string key = fmt::format("ListeningStats {} {}", days, kListeningLimit);
  auto got = rails_.Get<graph::ListeningStatLists>(
      key, [&store, background = background_, days]() -> base::Result<graph::ListeningStatLists> {
        const base::Context ctx = background();
        auto got = store.reads().ListeningStats(ctx, days, kListeningLimit);
        if (got) {
          // Artists and albums are asked about separately, two questions per recompute.
          markArtwork(ctx, store, got->artists, statId);
          markArtwork(ctx, store, got->albums, statId);
        }
        return got;
      });
  if (!got) {
    writeErr(w, 500, got.error());
    return;
  }
  // A member's statistics carry no genres.
  auto stats = scopedCopy(
      key, *got, *policy,
      [&](const graph::ListeningStatLists& all) -> base::Result<graph::ListeningStatLists> {
        // The genres stay empty in this copy. A caller of every library never reaches this lambda
        // and gets the kept answer with its genres.
        graph::ListeningStatLists copy{.artists = {}, .albums = {}, .genres = {}};
        auto artists = scoped(r.ctx, access_, *policy, all.artists, statId);
        if (!artists) return artists.error();
        auto albums = scoped(r.ctx, access_, *policy, all.albums, statId);
        if (!albums) return albums.error();
        copy.artists = std::move(*artists);
        copy.albums = std::move(*albums);
        return copy;
      });
  if (!stats) {
    writeErr(w, 500, stats.error());
    return;
  }
  base::JsonWriter j;
  j.BeginObject();
  j.Member("days", days);
  j.MemberArray("genres", (*stats)->genres);
  j.MemberArray("artists", (*stats)->artists);
  // The albums go out under the name "releases".
  j.MemberArray("releases", (*stats)->albums);
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

void HomeRailRoutes::recommendedArtists(ResponseWriter& w, Request& r) {
  auto policy = admit(w, r);
  if (!policy) return;
  const int64_t limit = homeQueryNumber(r, "limit", 12);
  graph::Store& store = *store_;
  const std::string key = fmt::format("RecommendedArtists {}", limit);
  auto got = rails_.Get<std::vector<graph::RecommendedArtist>>(
      key,
      [&store, background = background_,
       limit]() -> base::Result<std::vector<graph::RecommendedArtist>> {
        const base::Context ctx = background();
        auto got = store.reads().RecommendedArtists(ctx, limit);
        // The marks are set before the answer is kept, while it can still be changed; afterwards
        // it is shared as const.
        if (got) markArtwork(ctx, store, *got, recommendedId);
        return got;
      });
  if (!got) {
    writeErr(w, 500, got.error());
    return;
  }
  using Recommended = std::vector<graph::RecommendedArtist>;
  auto items =
      scopedCopy(key, *got, *policy, [&](const Recommended& all) -> base::Result<Recommended> {
        auto kept = scoped(r.ctx, access_, *policy, all, recommendedId);
        if (!kept) return kept.error();
        // The reasons name artists of other libraries.
        for (auto& item : *kept) item.reasons.clear();
        return kept;
      });
  if (!items) {
    writeErr(w, 500, items.error());
    return;
  }
  answerItems(w, **items);
}

}  // namespace orvane::server::routes
