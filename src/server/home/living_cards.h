// The living home's cards: the per-visit seed, the seeded hash, the
// ranking of a candidate pool and the fourteen-card table of music, film
// and TV cards ranked from a profile's LivingData (living_data.h). Pure
// functions over the cached record: no catalogue access, no clock (the
// caller passes now), safe from any thread on a shared record.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/crypto.h"
#include "base/time.h"
#include "core/catalog.h"
#include "core/vocabulary.h"
#include "server/home/living_data.h"
#include "server/home/living_text.h"

namespace orvane::server::home {

// The first eight bytes, big-endian, of the SHA-256 digest of the texts
// joined with one zero byte between neighbours. Every per-visit and
// per-day order of the living home derives from it.
uint64_t livingHash(std::initializer_list<std::string_view> texts);
// The same with the caller's hasher, which many hashes in a row reuse (a
// fresh one per hash costs an allocation and the digest's set-up).
uint64_t livingHash(base::Sha256Hasher& hasher, std::initializer_list<std::string_view> texts);

// The visit seed: now's UTC date ("2025-03-01"), a zero byte, the visit
// identifier trimmed of white space and cut to its first 128 bytes, a zero
// byte and the profile ("default" when empty; not trimmed), followed by
// "daily" when the trimmed identifier is empty.
std::string livingVisitSeed(base::Time now, std::string_view session, std::string_view profile);

// One card's items: the candidates of pool that take part in kind, scored
// by kind plus a jitter below 3.2 drawn from cardSeed and the entity's id,
// highest first (equal scores by id), at most limit of them. stats and
// favorite are the profile's; a candidate without stats counts as never
// played.
std::vector<core::CardItem> livingRank(const std::vector<core::Entity>& pool,
                                       const std::unordered_map<std::string, LivingStat>& stats,
                                       const std::set<std::string>& favorite,
                                       std::string_view cardSeed, LivingRanking kind, size_t limit,
                                       base::Time now);

// Every id a card of the record may name as an item or its picture: the
// pools' entities, the music genres and their pictures, the film and
// series genres and their titles' pictures.
std::vector<std::string> livingCandidateIds(const LivingData& data);

// The living cards of a visit in table order, the cards without items left
// out: eleven ranked cards (each with the visit seed followed by its card
// key) and the three genre cards (with the visit seed itself; priorities 36,
// 55 and 65).
std::vector<core::HomeCard> livingHomeCards(const LivingData& data, std::string_view profile,
                                            std::string_view session, base::Time now);

}  // namespace orvane::server::home
