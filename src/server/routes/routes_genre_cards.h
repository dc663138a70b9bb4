// The music genre overview, GET /api/music/genre-cards: one card per
// top-level music genre (a genre without a parent genre) that has albums
// in its subtree, with the subtree's album count and a fronting artist, by
// album count (descending), then name.
//
// Access: no route gate; the handler asks the access policy itself (500
// with its message, 403 "access denied"). A caller who may see every
// library gets the cards from the store's card data as they are; any other
// caller gets each card recounted over the albums it may see (cards with
// none left out) and loses a card's artist that it may not see. Without a
// catalogue store it answers 503 "store unavailable".
//
// Caching: the card data of the store is kept kGenreCardsCacheFor for every
// caller, and the finished cards of callers who see every library as long;
// neither is kept when it gives no card. A limited caller's cards are
// recounted over the kept card data and kept with it, one list per set of
// libraries (at most kGenreCardsScopesKept sets; the card data's renewal
// drops them all). Nothing invalidates any of them when the catalogue
// changes: for that long the earlier answer stands.
//
// Thread safety: safe from any thread at once; the caches are read and
// written under one lock, which is never held while the store is read, so
// two requests that both miss compute apart and the later one's result is
// kept. A kept list is never changed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "graph/genres/genre_pages.h"
#include "server/access/access_policy.h"
#include "server/http/http.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::routes {

inline constexpr std::chrono::seconds kGenreCardsCacheFor{300};
// The library sets whose recounted cards are kept at once.
inline constexpr std::size_t kGenreCardsScopesKept = 64;

// One card. JSON: id, name, albumCount, artistId (left out when empty).
struct GenreCard {
  std::string id{};
  std::string name{};
  int64_t albumCount = 0;
  std::string artistId{};

  friend bool operator==(const GenreCard&, const GenreCard&) = default;
};
void WriteJSON(base::JsonWriter& w, const GenreCard& v);

// The cards of the rows: the top of each row is found by following its
// parent while the parent is a row, until a row without parent or a row
// already passed (a cycle); the row's direct albums add to its top's
// total, and its artist is remembered for the top when the top has none
// remembered yet or the remembered row has fewer direct albums. Each row
// without parent whose total is above 0 gives a card, in row order, with
// its own artist or else the remembered one. topOf (when given) receives
// the top of every row by row id.
std::vector<GenreCard> rollUpGenreCards(const std::vector<graph::MusicGenreCardRow>& rows,
                                        std::unordered_map<std::string, std::string>* topOf);
// By album count, descending; equal counts by name in byte order.
void sortGenreCards(std::vector<GenreCard>& cards);

using GenreCardsClock = std::function<std::chrono::steady_clock::time_point()>;

class GenreCardRoutes {
 public:
  // store may be null (the route then answers 503); access is the Server's;
  // both must outlive this object. An empty clock reads the steady clock.
  struct Services {
    graph::Store* store = nullptr;
    const access::AccessControl* access = nullptr;
    GenreCardsClock now{};
  };
  explicit GenreCardRoutes(Services s);
  GenreCardRoutes(const GenreCardRoutes&) = delete;
  GenreCardRoutes& operator=(const GenreCardRoutes&) = delete;

  // GET /api/music/genre-cards: 200 {"cards": [...]}; for a caller who sees
  // every library the member is null when there is no card, for any other
  // an empty list. 500 with the message of a failed store read or access
  // lookup.
  void musicGenreCards(http::ResponseWriter& w, http::Request& r);

 private:
  using Rows = std::shared_ptr<const std::vector<graph::MusicGenreCardRow>>;
  using Cards = std::shared_ptr<const std::vector<GenreCard>>;

  // The store's card data, kept for kGenreCardsCacheFor; at is when it
  // was read.
  base::Result<Rows> cardRows(const base::Context& ctx, std::chrono::steady_clock::time_point& at);
  // The cards recounted over what the limited policy lets the caller see:
  // the albums of every card's subtree that live in its libraries in one
  // store read, the visibility of the cards' artists in one lookup.
  base::Error scopeCards(const base::Context& ctx, const access::AccessPolicy& policy,
                         const std::unordered_map<std::string, std::string>& topOf,
                         std::vector<GenreCard>& cards) const;
  bool fresh(std::chrono::steady_clock::time_point at) const;
  // The limited policy's libraries, sorted, as one key.
  static std::string scopeKey(const access::AccessPolicy& policy);

  graph::Store* const store_;
  const access::AccessControl& access_;
  const GenreCardsClock now_;

  mutable std::mutex mu_;
  Rows rows_;  // guarded by mu_
  std::chrono::steady_clock::time_point rowsAt_{};
  Cards cards_;  // guarded by mu_; the answer for every library
  std::chrono::steady_clock::time_point cardsAt_{};
  // Guarded by mu_: the limited callers' cards by scopeKey, counted over
  // the rows scopedRows_.
  std::unordered_map<std::string, Cards> scoped_;
  Rows scopedRows_;
};

}  // namespace orvane::server::routes
