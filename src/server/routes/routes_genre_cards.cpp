// The music genre cards route.
#include "server/routes/routes_genre_cards.h"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "graph/store.h"
#include "server/http/reply.h"

namespace orvane::server::routes {

using http::Request;
using http::ResponseWriter;

// Named after the file: the unity build compiles its neighbours with it.
constexpr std::string_view kGenreCardsNoStore = "store unavailable";

// artistId is left out when empty, so a reader must expect the member to be missing.
void WriteJSON(base::JsonWriter& w, const GenreCard& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("name", v.name);
  w.Member("albumCount", v.albumCount);
  w.MemberOmitEmpty("artistId", v.artistId);
  w.EndObject();
}

// Walks from each genre up to its top and adds the genre's own albums there. With Rock 2, Metal 3
// under Rock and Doom 1 under Metal, the one card is Rock with 6.
std::vector<GenreCard> rollUpGenreCards(const std::vector<graph::MusicGenreCardRow>& rows,
                                        std::unordered_map<std::string, std::string>* topOf) {
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < rows.size(); ++i) index.emplace(rows[i].id, i);
  std::unordered_map<std::string, int64_t> totals;
  // The row whose artist fronts each top, by top.
  std::unordered_map<std::string, std::size_t> fronting;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const graph::MusicGenreCardRow& row = rows[i];
    std::string top = row.id;
    std::unordered_set<std::string> passed;
    for (;;) {
      auto it = index.find(top);
      // Stops at a row without a parent, or at a parent id that has no row. In the second case the
      // albums are added under an id that no row carries, and so reach no card.
      if (it == index.end() || rows[it->second].parentId.empty()) break;
      // Ends the walk when parents form a ring, such as A under B and B under A. Each of these has
      // a parent, so neither becomes a card.
      if (!passed.insert(top).second) break;
      top = rows[it->second].parentId;
    }
    totals[top] += row.directAlbums;
    if (!row.artistId.empty()) {
      auto [it, added] = fronting.try_emplace(top, i);
      // The row with the most albums of its own fronts the top; on a tie the earlier row stays.
      if (!added && rows[it->second].directAlbums < row.directAlbums) it->second = i;
    }
    // Last use of top in this turn, since it is moved away here.
    if (topOf != nullptr) (*topOf)[row.id] = std::move(top);
  }
  std::vector<GenreCard> cards;
  for (const graph::MusicGenreCardRow& row : rows) {
    if (!row.parentId.empty()) continue;
    const int64_t total = totals[row.id];
    if (total <= 0) continue;
    GenreCard card{.id = row.id, .name = row.name, .albumCount = total, .artistId = row.artistId};
    if (card.artistId.empty()) {
      if (auto it = fronting.find(row.id); it != fronting.end()) {
        card.artistId = rows[it->second].artistId;
      }
    }
    cards.push_back(std::move(card));
  }
  return cards;
}

void sortGenreCards(std::vector<GenreCard>& cards) {
  // More albums first, then by name. Cards equal in both keep the order of their rows.
  std::stable_sort(cards.begin(), cards.end(), [](const GenreCard& a, const GenreCard& b) {
    if (a.albumCount != b.albumCount) return a.albumCount > b.albumCount;
    return a.name < b.name;
  });
}

// access must be set, because it is dereferenced here; store may be null, which the route answers
// with 503.
GenreCardRoutes::GenreCardRoutes(Services s)
    : store_(s.store),
      access_(*s.access),
      now_(s.now ? std::move(s.now) : GenreCardsClock(std::chrono::steady_clock::now)) {}

bool GenreCardRoutes::fresh(std::chrono::steady_clock::time_point at) const {
  // Data exactly kGenreCardsCacheFor old is already stale.
  return now_() - at < kGenreCardsCacheFor;
}

// Gives the kept rows while they are fresh, or else reads new ones; at is set to the time of the
// rows returned. The lock is not held during the read, so two callers may both read, and the later
// one to finish has its rows kept.
base::Result<GenreCardRoutes::Rows> GenreCardRoutes::cardRows(
    const base::Context& ctx, std::chrono::steady_clock::time_point& at) {
  {
    std::lock_guard lock(mu_);
    if (rows_ && fresh(rowsAt_)) {
      at = rowsAt_;
      return rows_;
    }
  }
  // Taken before the read, so the time the read needs counts towards the age of the rows.
  at = now_();
  auto read = store_->genrePages().MusicGenreCardData(ctx);
  if (!read) return read.error();
  auto rows = std::make_shared<const std::vector<graph::MusicGenreCardRow>>(std::move(*read));
  std::lock_guard lock(mu_);
  // Rows are replaced, not changed, so a request still working on the old ones keeps them alive
  // through its own pointer.
  rows_ = rows;
  rowsAt_ = at;
  return Rows(rows);
}

base::Error GenreCardRoutes::scopeCards(const base::Context& ctx,
                                        const access::AccessPolicy& policy,
                                        const std::unordered_map<std::string, std::string>& topOf,
                                        std::vector<GenreCard>& cards) const {
  // Sets, because an album may sit in several genres of one card: in both Metal and Doom it counts
  // once for Rock.
  std::unordered_map<std::string, std::set<std::string>> albumsOf;  // by card
  // Makes an empty set for each card; the loop below then uses these keys to leave out genres
  // whose top has no card.
  for (const GenreCard& card : cards) albumsOf[card.id];
  std::vector<std::string> genres;
  for (const auto& [genre, top] : topOf) {
    if (albumsOf.contains(top)) genres.push_back(genre);
  }
  // topOf has no fixed order; sorting gives the read the same list each time.
  std::sort(genres.begin(), genres.end());
  // The albums the caller may see, kept to its libraries in the read.
  auto pairs = store_->genrePages().GenreAlbums(ctx, genres, access::libraryScopeOf(policy));
  if (!pairs) return pairs.error();
  std::vector<std::string> artists;
  for (const GenreCard& card : cards) {
    if (!card.artistId.empty()) artists.push_back(card.artistId);
  }
  auto keep = access_.policyKeepSet(ctx, &policy, artists);
  if (!keep) return keep.error();
  for (const auto& [genre, album] : *pairs) {
    if (auto top = topOf.find(genre); top != topOf.end()) albumsOf[top->second].insert(album);
  }
  std::erase_if(cards, [&](const GenreCard& card) { return albumsOf[card.id].empty(); });
  for (GenreCard& card : cards) {
    card.albumCount = static_cast<int64_t>(albumsOf[card.id].size());
    // A card may stay while its artist is hidden from the caller; it is then shown without one.
    if (!card.artistId.empty() && !(*keep)(card.artistId)) card.artistId.clear();
  }
  return base::Error();
}

std::string GenreCardRoutes::scopeKey(const access::AccessPolicy& policy) {
  std::vector<std::string> ids = access::libraryScopeOf(policy).libraryIds;
  // Callers with the same libraries in another order share a key: "b", "a" and "a", "b" both give
  // "a\nb\n". The line break also keeps "ab", "c" apart from "a", "bc".
  std::sort(ids.begin(), ids.end());
  std::string key;
  for (const std::string& id : ids) key += id + '\n';
  return key;
}

// Tries the kept cards first. Otherwise it rolls the rows up into cards, and for a caller limited
// to some libraries it counts them again over the albums that caller may see. Cards for full
// access and cards for limited callers are kept apart.
void GenreCardRoutes::musicGenreCards(ResponseWriter& w, Request& r) {
  auto policy = access_.requirePolicy(w, r);
  if (!policy) return;
  if (store_ == nullptr) {
    writeErr(w, 503, kGenreCardsNoStore);
    return;
  }
  const bool all = policy->All;
  const auto answer = [&](const std::vector<GenreCard>& cards) {
    base::JsonWriter j;
    j.BeginObject();
    // No card: null for a caller who sees everything, [] for the others.
    if (all) {
      j.Member("cards", cards);
    } else {
      j.MemberArray("cards", cards);
    }
    j.EndObject();
    writeJSONText(w, 200, j.str());
  };
  const std::string key = all ? std::string() : scopeKey(*policy);
  {
    Cards kept;
    {
      std::lock_guard lock(mu_);
      if (all) {
        // An empty list is not answered from here, so the rows are looked at again.
        if (cards_ && !cards_->empty() && fresh(cardsAt_)) kept = cards_;
      } else if (rows_ && scopedRows_ == rows_ && fresh(rowsAt_)) {
        if (auto it = scoped_.find(key); it != scoped_.end()) kept = it->second;
      }
    }
    if (kept) {
      // Outside the lock, so writing the answer holds up no other request; kept keeps the cards
      // alive meanwhile.
      answer(*kept);
      return;
    }
  }
  // The cards are as old as the rows they come from.
  std::chrono::steady_clock::time_point at;
  auto rows = cardRows(r.ctx, at);
  if (!rows) {
    writeErr(w, 500, rows.error());
    return;
  }
  std::unordered_map<std::string, std::string> topOf;
  // Only a limited caller needs the map from genre to top, for counting again.
  std::vector<GenreCard> cards = rollUpGenreCards(**rows, all ? nullptr : &topOf);
  if (cards.empty()) {
    // Rows that give no card are not kept either: a catalogue's first
    // albums show at once.
    std::lock_guard lock(mu_);
    // Another request may have stored newer rows in the meantime; those are left alone.
    if (rows_ == *rows) rows_.reset();
  }
  if (!all) {
    if (base::Error err = scopeCards(r.ctx, *policy, topOf, cards)) {
      writeErr(w, 500, err);
      return;
    }
    sortGenreCards(cards);
    // Kept with the rows they were counted over, for the callers of the
    // same libraries.
    std::lock_guard lock(mu_);
    // If the rows were replaced while this request was counting, its cards are answered but not
    // kept.
    if (rows_ == *rows) {
      // Starts afresh when the rows are new or the limit of kept scopes is reached, which bounds
      // the map; there is no eviction of single entries.
      if (scopedRows_ != rows_ || scoped_.size() >= kGenreCardsScopesKept) {
        scoped_.clear();
        scopedRows_ = rows_;
      }
      scoped_[key] = std::make_shared<const std::vector<GenreCard>>(cards);
    }
    answer(cards);
    return;
  }
  sortGenreCards(cards);
  if (all) {
    auto stored = std::make_shared<const std::vector<GenreCard>>(std::move(cards));
    {
      std::lock_guard lock(mu_);
      cards_ = stored;
      cardsAt_ = at;
    }
    answer(*stored);
    return;
  }
  answer(cards);
}

}  // namespace orvane::server::routes
